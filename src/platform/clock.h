#pragma once
#include <chrono>
#include <cstdint>
#include <stop_token>

namespace talven {

using MonoTime = std::chrono::steady_clock::time_point;

// Time as the logic sees it. Thread: any.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC from the precise wall clock; may be negative when
  // the system clock is set before 1970.
  virtual std::int64_t wall_ms() const = 0;
  virtual MonoTime mono() const = 0;
  // Blocks the calling thread for `duration`, or less when `stop` is requested; returns false
  // when it was woken by the stop request.
  virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop = {}) = 0;
};

// The real clocks of the machine.
Clock& system_clock();

}  // namespace talven
