#pragma once
#include "shell/module.h"

namespace talven::shell {
class App;
}

namespace talven::update {

// Signed self-updates: the periodic and manual checks, the download and its verification, and
// the restart once no call is going on.
class UpdateModule final : public shell::Module {
 public:
  explicit UpdateModule(shell::App& app) : app_(app) {}
  void register_commands(shell::CommandTable& commands) override;

 private:
  [[maybe_unused]] shell::App& app_;
};

}  // namespace talven::update
