#pragma once
#include "shell/module.h"

namespace talven::shell {
class App;
}

namespace talven::screen {

// Screen pictures for the page, and hiding the program's windows from screen sharing.
class ScreenModule final : public shell::Module {
 public:
  explicit ScreenModule(shell::App& app) : app_(app) {}
  void register_commands(shell::CommandTable& commands) override;

 private:
  shell::App& app_;
};

}  // namespace talven::screen
