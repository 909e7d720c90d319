#include "diag/report.h"

#include <thread>

#include "diag/diag.h"
#include "platform/http.h"
#include "util/json.h"

namespace talven::diag {

std::string report_body(const std::string& kind, const std::vector<std::string>& lines,
                        const std::string& version) {
  const std::size_t skip = lines.size() > kRecentLineCount ? lines.size() - kRecentLineCount : 0;
  OrderedJson body;
  body["kind"] = kind;
  body["lines"] = std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(skip),
                                           lines.end());
  body["os"] = std::string(os_name()) + " " + std::string(arch_name());
  body["version"] = version;
  return dump_compact(body);
}

Reporter::Reporter(Http& http, std::string url, std::function<Diagnostics*()> diagnostics,
                   Spawn spawn)
    : http_(http), url_(std::move(url)), diagnostics_(std::move(diagnostics)),
      spawn_(std::move(spawn)) {}

void Reporter::send_report(const std::string& kind, const std::vector<std::string>& lines) {
  const Diagnostics* state = diagnostics_();
  if (state == nullptr) return;
  std::string body = report_body(kind, lines, state->version());
  // The thread holds what it needs by value: it may outlive this reporter (a report still in
  // flight when the program ends).
  spawn_([&http = http_, url = url_, body = std::move(body)] { http.post_json(url, body); });
}

void Reporter::detached_thread(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    // No thread, no report: reports are best effort.
  }
}

}  // namespace talven::diag
