#pragma once
#include "shell/module.h"

namespace talven::shell {
class App;
}

namespace talven::calls {

// Call detection and the call prompt. Owns the detector thread through its stop flag in
// `AppState::detector_stop`.
class CallsModule final : public shell::Module {
 public:
  explicit CallsModule(shell::App& app) : app_(app) {}
  void register_commands(shell::CommandTable& commands) override;
  void stop() override;

 private:
  shell::App& app_;
};

}  // namespace talven::calls
