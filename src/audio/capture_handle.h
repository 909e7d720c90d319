#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/page.h"

namespace talven::audio {

// The page channel of one capture, with a switch that cuts it off: once a capture is stopped no
// frame of it reaches the page, even while its threads are still closing their streams.
class CaptureChannel final : public PageChannel {
 public:
  explicit CaptureChannel(std::shared_ptr<PageChannel> page) : page_(std::move(page)) {}
  bool send(std::string_view json_text) override {
    return open_.load() && page_ && page_->send(json_text);
  }
  void close() { open_.store(false); }

 private:
  const std::shared_ptr<PageChannel> page_;
  std::atomic<bool> open_{true};
};

// The one running call-audio capture: its capture thread and its mute watcher, and the number
// the page names it by when it stops it. Dropping it stops both and waits for them; both wake at
// once from their waits, but closing device streams can wait on the sound server for seconds, so
// a UI thread only asks (`request_stop`) and leaves the waiting to a worker. Drop it outside any
// lock of the shared state.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(std::uint64_t id, std::shared_ptr<CaptureChannel> channel, std::jthread capture,
                std::jthread watcher)
      : id_(id),
        channel_(std::move(channel)),
        capture_(std::move(capture)),
        watcher_(std::move(watcher)) {}
  CaptureHandle(CaptureHandle&&) = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept {
    stop();
    id_ = other.id_;
    channel_ = std::move(other.channel_);
    capture_ = std::move(other.capture_);
    watcher_ = std::move(other.watcher_);
    return *this;
  }
  ~CaptureHandle() { stop(); }

  std::uint64_t id() const { return id_; }
  // Cuts the page off and asks both threads to end; returns at once.
  void request_stop() {
    if (channel_) channel_->close();
    capture_.request_stop();
    watcher_.request_stop();
  }

 private:
  void stop() {
    // Both are asked before either is waited for.
    request_stop();
    if (capture_.joinable()) capture_.join();
    if (watcher_.joinable()) watcher_.join();
  }

  std::uint64_t id_ = 0;
  std::shared_ptr<CaptureChannel> channel_;
  std::jthread capture_;
  std::jthread watcher_;
};

}  // namespace talven::audio
