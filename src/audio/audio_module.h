#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/audio.h"
#include "shell/commands.h"
#include "shell/module.h"

namespace talven {
class AudioSystem;
class PageChannel;
}  // namespace talven
namespace talven::shell {
class App;
}

namespace talven::audio {
class ProgramTarget;

inline constexpr const char* kStartSessionFirst = "Start a live session first.";
inline constexpr const char* kCallAudioNotAllowed = "Call audio was not allowed.";
inline constexpr const char* kClosedChannel = "receiving on a closed channel";

// Call audio: loopback capture of every output device for the page, with its consent step and
// mute watch. Owns the capture thread through `AppState::call_audio`.
class AudioModule final : public shell::Module {
 public:
  AudioModule(shell::App& app, AudioSystem& audio) : app_(app), audio_(audio) {}
  // The mute watcher of a capture still running uses this module: it ends first.
  ~AudioModule() override;
  AudioModule(const AudioModule&) = delete;
  AudioModule& operator=(const AudioModule&) = delete;
  void register_commands(shell::CommandTable& commands) override;
  void stop() override;

  // The permission shared by call audio and screen pictures: a live session, and the person's
  // consent, asked once. Nothing when allowed, else the refusal text. It may show a modal
  // question, so it runs on a blocking-pool thread, never the UI thread.
  std::optional<std::string> permit_capture();
  // Stores the consent, stops call audio when it is withdrawn, and shows it in the tray.
  // Thread: any.
  void set_capture_allowed(bool on);
  // Whether the speakers are muted; unreadable counts as not muted. Thread: any worker.
  bool speakers_muted();
  // Stores "callSoundOnly", shows it in the tray, and a running capture follows at once.
  // Thread: any.
  void set_call_sound_only(bool on);

  // Gives each new capture its way to the call's program (see CallsModule). Without one every
  // capture takes every output device. Set before the first capture.
  using ProgramFinder = std::function<std::optional<SoundProgram>()>;
  void set_call_program(std::function<ProgramFinder()> finder) {
    call_program_ = std::move(finder);
  }

 private:
  // `capture_start`: the permission step, then a capture whose frames go to `page`.
  shell::CommandResult start_capture(std::shared_ptr<PageChannel> page);

  shell::App& app_;
  AudioSystem& audio_;
  std::function<ProgramFinder()> call_program_;
  // The target of the capture that runs, told when the switch changes.
  std::mutex target_mutex_;
  std::weak_ptr<ProgramTarget> target_;
  // Each capture's number, which the page passes back to stop exactly that one.
  std::atomic<std::uint64_t> next_capture_id_{1};
};

}  // namespace talven::audio
