#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/window_list.h"

namespace talven::linux_platform {

// Monitors from RandR and pictures of the root window, over one connection that the calls take
// in turn (grabs run on worker threads, possibly several at once). The pixels come through a
// shared memory segment when the server offers MIT-SHM on this machine, else in the request's
// reply.
class X11Screens final : public Screens {
 public:
  X11Screens();
  ~X11Screens() override;
  std::optional<std::vector<Monitor>> monitors(std::string& error) override;
  std::optional<Image> grab(const Rect& area, std::string& error) override;
  // How many grabs came through shared memory (the fast path), for tests and benchmarks.
  std::uint64_t shared_grabs() const { return shared_grabs_.load(std::memory_order_relaxed); }

 private:
  struct Connection;
  // The open connection (made or made again as needed); null when the display cannot be reached.
  Connection* connection();
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::atomic<std::uint64_t> shared_grabs_{0};
};

}  // namespace talven::linux_platform
