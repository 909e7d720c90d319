#pragma once
#include <atomic>
#include <cstdint>
#include <stop_token>
#include <thread>

namespace talven {
class Clock;
class UiThread;
}  // namespace talven

namespace talven::diag {

class Reporter;

inline constexpr std::int64_t kWatchdogTickMs = 2'000;
inline constexpr std::int64_t kFrozenAboveMs = 6'000;
inline constexpr std::int64_t kRespondingBelowMs = 3'000;

// Notices a UI thread that stops running posted tasks: every 2 s it posts a heartbeat (or, when
// the loop is waiting for work, takes the moment as one); a heartbeat older than 6 s is one
// freeze, logged and reported once, and over when the age falls below 3 s again.
class Watchdog {
 public:
  Watchdog(Clock& clock, UiThread& ui, Reporter& reporter);
  ~Watchdog();

  // Sets the heartbeat to now and starts the thread.
  void start();
  void reset_heartbeat();
  // One step after the sleep: post the heartbeat, then judge its age. Exposed for tests.
  void tick();
  std::int64_t heartbeat_ms() const { return heartbeat_ms_.load(); }
  bool frozen() const { return frozen_.load(); }

 private:
  Clock& clock_;
  UiThread& ui_;
  Reporter& reporter_;
  std::atomic<std::int64_t> heartbeat_ms_{0};
  std::atomic<bool> frozen_{false};
  std::jthread thread_;
};

}  // namespace talven::diag
