#pragma once
#include <thread>
#include <utility>

namespace talven::audio {

// The one running call-audio capture: its capture thread and its mute watcher. Dropping it asks
// both to stop and waits for them; both wake at once from their waits, so this takes as long as
// closing the device streams. Waiting makes "stopped" mean it: once the handle is gone no frame
// of this capture reaches the page. Drop it outside any lock of the shared state.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(std::jthread capture, std::jthread watcher)
      : capture_(std::move(capture)), watcher_(std::move(watcher)) {}
  CaptureHandle(CaptureHandle&&) = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept {
    stop();
    capture_ = std::move(other.capture_);
    watcher_ = std::move(other.watcher_);
    return *this;
  }
  ~CaptureHandle() { stop(); }

 private:
  void stop() {
    // Both are asked before either is waited for.
    capture_.request_stop();
    watcher_.request_stop();
    if (capture_.joinable()) capture_.join();
    if (watcher_.joinable()) watcher_.join();
  }

  std::jthread capture_;
  std::jthread watcher_;
};

}  // namespace talven::audio
