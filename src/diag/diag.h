#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace talven {
class Folders;
}

// The diagnostic log: "talven.log" (rotated to "talven.old.log"), the run marker "running" and
// the most recent lines kept in memory for reports.
namespace talven::diag {

inline constexpr std::size_t kRecentLineCount = 60;
inline constexpr std::size_t kRecentLineCodePoints = 300;
inline constexpr std::uintmax_t kRotateAboveBytes = 524'288;
inline constexpr const char* kLogFile = "talven.log";
inline constexpr const char* kOldLogFile = "talven.old.log";
inline constexpr const char* kMarkerFile = "running";

// `text` with its control characters written out ("\n", "\x1b", "\u0085"), so it stays one
// log line whatever it holds.
std::string escape_for_log(std::string_view text);
// "HH:MM:SSZ" of the UTC time of day; times before 1970 count as 1970.
std::string timestamp(std::int64_t wall_ms);
// The operating-system and processor names as they appear in the log and in reports.
std::string_view os_name();
std::string_view arch_name();

// The state of one run's log. Every member is callable from any thread and never fails
// visibly: file errors are ignored.
class Diagnostics {
 public:
  Diagnostics(Clock& clock, std::filesystem::path folder, std::string version);

  void log(std::string_view message);
  std::vector<std::string> recent_lines() const;
  const std::string& version() const { return version_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Start of a run: creates the folder, and when the previous run left its marker hands the old
  // log's last lines to `report_unclean_exit`; then writes the marker and the "start" line.
  void begin_run(const std::function<void(std::vector<std::string>)>& report_unclean_exit);
  // Orderly end of a run: the "exit" line, then the marker is removed.
  void end_run();

 private:
  void append_to_file(const std::string& line);

  Clock& clock_;
  const std::filesystem::path folder_;
  const std::string version_;
  mutable std::mutex recent_mutex_;
  std::deque<std::string> recent_;
};

// The process-wide log. Before `install` (or when the log folder is unknown) these do nothing
// and return empty values.
//
// The one slot owns the run's state: `install` replaces what it held, `install(nullptr)` releases
// it, and the end of the process releases the last one. `log` and `recent_lines` keep a share
// while they run, so a panicking thread or the watchdog is never left with a freed state.
void install(std::shared_ptr<Diagnostics> state);
// A view of the installed state, valid until the next `install`. Installing happens at start-up
// (and between test cases), never while other threads use this view.
Diagnostics* current();
void log(std::string_view message);
std::vector<std::string> recent_lines();

// The folder of the log: <local data>/<application identifier>/logs.
std::optional<std::filesystem::path> log_folder(const Folders& folders);

}  // namespace talven::diag
