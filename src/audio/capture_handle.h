#pragma once
#include <thread>

namespace talven::audio {

// The one running call-audio capture. Dropping it asks the capture thread to stop and waits for
// it, which closes every device stream.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  explicit CaptureHandle(std::jthread thread) : thread_(std::move(thread)) {}
  CaptureHandle(CaptureHandle&&) = default;
  CaptureHandle& operator=(CaptureHandle&&) = default;

 private:
  std::jthread thread_;
};

}  // namespace talven::audio
