#include "diag/watchdog.h"

#include <string>

#include "diag/diag.h"
#include "diag/report.h"
#include "platform/clock.h"
#include "platform/ui_thread.h"

namespace talven::diag {

Watchdog::Watchdog(Clock& clock, UiThread& ui, Reporter& reporter)
    : clock_(clock), ui_(ui), reporter_(reporter) {}

Watchdog::~Watchdog() {
  thread_.request_stop();
}

void Watchdog::reset_heartbeat() { heartbeat_ms_.store(clock_.wall_ms()); }

void Watchdog::start() {
  reset_heartbeat();
  thread_ = std::jthread([this](std::stop_token stop) {
    while (clock_.sleep_for(std::chrono::milliseconds(kWatchdogTickMs), stop)) tick();
  });
}

void Watchdog::tick() {
  // A loop that waits for work would run the heartbeat at once: take that answer without
  // waking it, so an idle program stays asleep. Otherwise the heartbeat goes through the queue.
  // A loop that is gone cannot answer; the age check below then reports it as frozen.
  if (ui_.waiting_for_work())
    heartbeat_ms_.store(clock_.wall_ms());
  else
    ui_.post([this] { heartbeat_ms_.store(clock_.wall_ms()); });
  const std::int64_t now = clock_.wall_ms();
  const std::int64_t heartbeat = heartbeat_ms_.load();
  const std::int64_t elapsed = heartbeat > now ? 0 : now - heartbeat;
  if (elapsed > kFrozenAboveMs) {
    if (frozen_.exchange(true)) return;
    log("FREEZE main thread blocked for " + std::to_string(elapsed) + " ms");
    reporter_.send_report(kReportHang, recent_lines());
  } else if (elapsed < kRespondingBelowMs && frozen_.load()) {
    log("main thread responding again");
    frozen_.store(false);
  }
}

}  // namespace talven::diag
