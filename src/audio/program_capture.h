#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/loopback.h"
#include "platform/audio.h"

// Call audio of the call's program alone: which program that is, asked again at every scan of
// the capture, and the streams that capture it in place of every output device.
namespace talven::audio {

// What a capture takes. Thread: `now` runs on the capture thread; `changed` on any.
class ProgramTarget {
 public:
  virtual ~ProgramTarget() = default;
  // The call's program at this moment; none while every output device is to be captured (no
  // call program known, or the person wants everything).
  virtual std::optional<SoundProgram> now() = 0;

  // The capture asks to hear when `now` may answer otherwise; `rescan` is called outside any
  // lock of the target's. Cleared before the capture ends.
  void set_rescan(std::function<void()> rescan) {
    std::lock_guard lock(mutex_);
    rescan_ = std::move(rescan);
  }
  // The answer may have changed: the capture scans again at once.
  void changed() {
    std::function<void()> rescan;
    {
      std::lock_guard lock(mutex_);
      rescan = rescan_;
    }
    if (rescan) rescan();
  }

 private:
  std::mutex mutex_;
  std::function<void()> rescan_;
};

// A target with a fixed answer (tests, and a capture whose program is known once and for all).
class FixedTarget final : public ProgramTarget {
 public:
  explicit FixedTarget(std::optional<SoundProgram> program) : program_(std::move(program)) {}
  std::optional<SoundProgram> now() override {
    std::lock_guard lock(mutex_);
    return program_;
  }
  void set(std::optional<SoundProgram> program) {
    {
      std::lock_guard lock(mutex_);
      program_ = std::move(program);
    }
    changed();
  }

 private:
  std::mutex mutex_;
  std::optional<SoundProgram> program_;
};

// The capture thread's choice, at each scan, between every output device and the call's
// program:
// - no target, or none named: every output device (refresh_streams);
// - a program the audio system cannot capture alone, or whose capture gave only silence while
//   it played: every output device for as long as that program is the call's, said once in the
//   log;
// - a program that runs: its own streams only, each a queue of the mixer like a device; device
//   streams are closed, and streams of the program that ended or failed are closed (a moved
//   one is listed again where it went and opened there);
// - a program that no longer runs: nothing at all, said once in the log, and the track goes
//   quiet; never every device, which would give away the person's other sound;
// - a program the audio system could not be asked about this time: its streams of the last
//   scan stay open (nothing else), said once in the log, and the next scan asks again.
// Touched by the capture thread only.
class CaptureScope {
 public:
  CaptureScope(std::shared_ptr<ProgramTarget> target, std::function<void()> rescan);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

  // One scan; returns the failure text of the last stream that could not be opened.
  std::optional<std::string> refresh(AudioSystem& audio, Streams& streams,
                                     const std::shared_ptr<FailedDevices>& failed,
                                     const std::shared_ptr<Mixer>& mixer,
                                     const std::string& default_device_name);
  // Whether the last scan took one program's sound (or nothing, its program having ended).
  bool program_known() const { return mode_ != Mode::Devices; }

 private:
  enum class Mode { Devices, Program, Ended, Unanswered };
  void enter(Mode mode, const std::optional<SoundProgram>& program);

  const std::shared_ptr<ProgramTarget> target_;
  Mode mode_ = Mode::Devices;
  std::optional<SoundProgram> program_;  // the one of the last scan
  // The program whose own sound could not be had; every device is captured while it is the
  // call's.
  std::optional<SoundProgram> fallen_back_;
};

}  // namespace talven::audio
