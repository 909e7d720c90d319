#include "diag/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "diag/diag.h"
#include "diag/report.h"
#include "platform/clock.h"

namespace talven::diag {

namespace {
std::atomic<Reporter*> g_reporter{nullptr};
std::atomic<Clock*> g_clock{nullptr};

[[noreturn]] void finish(std::string_view message, std::string_view location) {
  if (Reporter* reporter = g_reporter.load(); reporter != nullptr)
    run_panic_hook(message, location, *reporter, *g_clock.load());
  // What the default handler would say, then end without unwinding.
  std::fprintf(stderr, "TALVEN panicked at %.*s: %.*s\n", static_cast<int>(location.size()),
               location.data(), static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

[[noreturn]] void on_terminate() {
  std::string message;
  if (const std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& text) {
      message = text;
    } catch (const char* text) {
      message = text != nullptr ? text : "";
    } catch (...) {
      // Not a text: the message stays empty.
    }
  }
  // The throw site is not known at this point.
  finish(message, "unknown:0");
}
}  // namespace

std::string location_text(const std::source_location& location) {
  std::string_view file = location.file_name();
  if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  return std::string(file) + ":" + std::to_string(location.line());
}

void panic(std::string_view message, std::source_location location) {
  finish(message, location_text(location));
}

void install_panic_hook(Reporter& reporter, Clock& clock) {
  g_clock.store(&clock);
  g_reporter.store(&reporter);
  std::set_terminate(on_terminate);
}

void remove_panic_hook(const Reporter& reporter) {
  Reporter* expected = const_cast<Reporter*>(&reporter);
  g_reporter.compare_exchange_strong(expected, nullptr);
}

void run_panic_hook(std::string_view message, std::string_view location, Reporter& reporter,
                    Clock& clock) {
  log("PANIC " + std::string(message) + " at " + std::string(location));
  reporter.send_report(kReportPanic, recent_lines());
  clock.sleep_for(std::chrono::milliseconds(1500));
}

}  // namespace talven::diag
