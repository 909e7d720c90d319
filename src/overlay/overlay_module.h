#pragma once
#include "shell/module.h"

namespace talven::shell {
class App;
}

namespace talven::overlay {

// The overlay window over the call: showing, hiding, placement and appearance.
class OverlayModule final : public shell::Module {
 public:
  explicit OverlayModule(shell::App& app) : app_(app) {}
  void register_commands(shell::CommandTable& commands) override;

 private:
  shell::App& app_;
};

}  // namespace talven::overlay
