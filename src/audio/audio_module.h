#pragma once
#include <optional>
#include <string>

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
  // The permission step before call audio or a screen picture: none when allowed, else the
  // refusal text. Thread: a blocking-pool worker (it may ask the person).
  std::optional<std::string> permit_capture();

 private:
  shell::App& app_;
};

}  // namespace talven::audio
