/*
 * Backs Clock with the operating system's wall time and the steady clock, and lets a stop request
 * cut a sleep short.
 */
#include "platform/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/os.h"

namespace talven {
namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t wall_ms() const override { return os::wall_clock_ms(); }
  MonoTime mono() const override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    // A default token can never be stopped, so a plain sleep does.
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(duration);
      return true;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so only the timeout or a stop ends the wait.
    return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
  }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}
}  // namespace talven
