#pragma once
#include "shell/module.h"

namespace talven::shell {
class App;
}

namespace talven::audio {

// Call audio: loopback capture of every output device for the page, with its consent step and
// mute watch. Owns the capture thread through `AppState::call_audio`.
class AudioModule final : public shell::Module {
 public:
  explicit AudioModule(shell::App& app) : app_(app) {}
  void register_commands(shell::CommandTable& commands) override;
  void stop() override;

 private:
  shell::App& app_;
};

}  // namespace talven::audio
