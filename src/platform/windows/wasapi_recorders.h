#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/recorders.h"

namespace talven::windows {

// The programs recording from input devices on Windows, from two sources:
// - WASAPI audio sessions in the active state on every active capture endpoint
//   (IAudioSessionManager2, IAudioSessionControl2::GetProcessId): the process, its image name,
//   its package family name (packaged apps such as the new Teams), and for a WebView2 helper
//   (msedgewebview2.exe) the program that hosts it;
// - the microphone's capability access consent store (HKCU, under CapabilityAccessManager,
//   ConsentStore, microphone), whose entries with a start time and no stop time are the apps
//   Windows shows in its microphone-in-use indicator. It names packaged apps by package family
//   and desktop apps by their executable's path, also when their capture session is not one we
//   can see (another session's process, an exclusive-mode stream); it has no process ids. An
//   entry counts only while a process of its package or executable path runs.
// `own_pid` is this program: it and every process below it (its WebView2 processes) are own.
//
// Thread: any; COM is initialised per call in the multithreaded apartment. The watch polls on a
// thread of its own every `watch_interval` and calls when the answer changes.
class WasapiRecorders final : public Recorders {
 public:
  explicit WasapiRecorders(std::uint32_t own_pid, std::chrono::milliseconds watch_interval =
                                                      std::chrono::milliseconds(500));
  std::optional<RecordingState> recording() override;
  std::unique_ptr<RecorderWatch> watch(std::function<void()> changed) override;

 private:
  const std::uint32_t own_pid_;
  const std::chrono::milliseconds watch_interval_;
};

// One process of a snapshot: its parent and its image's file name.
struct ProcessEntry {
  std::uint32_t parent = 0;
  std::string executable;
};
using ProcessTable = std::map<std::uint32_t, ProcessEntry>;

// Whether `pid` is `ancestor` or below it in `table` (bounded; a loop of parents ends it).
bool descends_from(std::uint32_t pid, std::uint32_t ancestor, const ProcessTable& table);
// For a WebView2 helper, the executable of the nearest ancestor that is not one; empty for
// anything else or when the chain is unknown.
std::string host_of(std::uint32_t pid, const ProcessTable& table);
// The top of the program `pid` belongs to (process_tree_root over `table`); a WebView2 helper
// belongs to the program that hosts it, so the host's tree is the answer.
std::uint32_t tree_root_of(std::uint32_t pid, const ProcessTable& table);
// When the process `pid` was created (GetProcessTimes, in 100 ns since 1601); 0 when it does not
// run or cannot be asked. With the pid it names one process, since pids are used again.
std::uint64_t process_created(std::uint32_t pid);

// A consent-store entry under "microphone" as a recorder, when it is in use now (a start time
// and no stop time). `packaged` entries are named by package family; the others, under
// "NonPackaged", by the executable's path with "#" for every "\". `own_path` is this program's
// image path: its entry is own.
std::optional<Recorder> consent_recorder(const std::wstring& key_name, bool packaged,
                                         std::optional<std::uint64_t> start,
                                         std::optional<std::uint64_t> stop,
                                         const std::wstring& own_path);

// A running process as a consent-store entry is checked against: its image's file name from the
// process snapshot, and its image path and package family, empty when they cannot be read.
struct RunningProcess {
  std::string executable;
  std::wstring image_path;
  std::string package_family;
};

// Whether the program a consent-store entry names runs: a packaged entry needs a process of its
// package family, a desktop entry one whose image path is its path (or, where a process's path
// cannot be read, whose image has its file name). A program killed while recording never writes
// its stop time, so the entry alone would say "in use" for ever.
bool consent_entry_running(const std::wstring& key_name, bool packaged,
                           const std::vector<RunningProcess>& running);

}  // namespace talven::windows
