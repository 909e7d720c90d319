#pragma once
#include <functional>
#include <string>
#include <vector>

namespace talven {
class Http;
}

namespace talven::diag {

class Diagnostics;

// Report kinds.
inline constexpr const char* kReportUncleanExit = "unclean-exit";
inline constexpr const char* kReportHang = "hang";
inline constexpr const char* kReportPanic = "panic";
inline constexpr const char* kReportWebview = "webview";

// The compact JSON body of a report: kind, the last 60 lines, "<os> <arch>", version.
std::string report_body(const std::string& kind, const std::vector<std::string>& lines,
                        const std::string& version);

// Sends reports to the service, fire and forget: every failure is ignored and nothing is logged.
class Reporter {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  // `diagnostics` returns the run's log state (none means no reports are sent). `spawn` starts a
  // short-lived thread; tests run the task inline.
  Reporter(Http& http, std::string url, std::function<Diagnostics*()> diagnostics,
           Spawn spawn = detached_thread);

  // Thread: any. Returns at once.
  void send_report(const std::string& kind, const std::vector<std::string>& lines);

  static void detached_thread(std::function<void()> task);

 private:
  Http& http_;
  const std::string url_;
  std::function<Diagnostics*()> diagnostics_;
  Spawn spawn_;
};

}  // namespace talven::diag
