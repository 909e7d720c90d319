#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talven {

// A program holding an open recording stream on a real input device (a microphone, a headset, a
// line input), as the sound system reports it. Every text comes from the recording program or
// the sound server: any length, any bytes, often empty.
struct Recorder {
  // The process id the sound system reports; a sandboxed app's is the one of its own namespace,
  // so it identifies nothing outside the sandbox.
  std::uint32_t pid = 0;
  // File name of the executable ("zoom", "chromium", "ms-teams.exe").
  std::string executable;
  // The application's own name for itself ("ZOOM VoiceEngine", "Chromium"); Linux only.
  std::string app_name;
  // A sandboxed app's id (Flatpak "us.zoom.Zoom") or a packaged Windows app's package family
  // name ("MSTeams_8wekyb3d8bbwe"); empty for others.
  std::string app_id;
  // For a web engine's helper process (msedgewebview2.exe), the executable of the program that
  // hosts it; empty otherwise.
  std::string host_executable;
  // The stream's own name; some browsers name the page that records.
  std::string stream_name;
  // One of this program's own processes (its web engine's included): the service's page may
  // use the microphone, and that is never a call of another program.
  bool own = false;
  // The top of its program's process tree (see `process_tree_root`); for a web engine's helper,
  // the tree of the program that hosts it. 0 when unknown (a sandboxed app's namespace pid).
  std::uint32_t tree_root = 0;
  // When `tree_root` started, as the system counts it; 0 when unknown. With the pid it names
  // that process alone, since pids are used again once their process ends.
  std::uint64_t tree_root_start = 0;
  bool operator==(const Recorder&) const = default;
};

// Who records at one moment.
struct RecordingState {
  // Whether the computer has any real input device at all (monitors of outputs do not count).
  bool input_devices = false;
  // The programs recording from real input devices now, this program's own marked `own`.
  std::vector<Recorder> recorders;
  bool operator==(const RecordingState&) const = default;
};

// A watch on recording streams, from `Recorders::watch`. Destroying it ends the calls and waits
// for one in progress.
class RecorderWatch {
 public:
  virtual ~RecorderWatch() = default;
};

// The programs that record from the computer's input devices. Streams on monitor sources (what a
// loopback or a screen recorder records) are not listed; this program's own processes (its web
// engine's included) are listed with `own` set.
//
// Thread: any; calls block briefly on the sound system (bounded, never more than a few seconds).
class Recorders {
 public:
  virtual ~Recorders() = default;
  // Who records now; none when the sound system cannot be asked (no server, no audio service).
  virtual std::optional<RecordingState> recording() = 0;
  // Calls `changed` soon (well within a second) after a recording stream opens or closes or an
  // input device comes or goes, on a thread of the sound layer's; `changed` must return at once
  // and must not call back into this object. Null when the system cannot tell; callers then
  // rely on asking again now and then.
  virtual std::unique_ptr<RecorderWatch> watch(std::function<void()> changed) {
    (void)changed;
    return nullptr;
  }
};

// What the process table says of one process.
struct ProcessFacts {
  std::uint32_t parent = 0;
  std::string executable;  // its executable's full path or file name, as the system gives it
};

// The top of `pid`'s program: its parents are followed while they run the same executable, so
// a browser's audio helper leads to the browser's main process, and every process that program
// started lies below the answer. `pid` itself when its parent runs something else or cannot be
// read; 0 for pid 0. Bounded: a loop in the links ends the walk. Pure.
std::uint32_t process_tree_root(std::uint32_t pid,
                                const std::function<std::optional<ProcessFacts>(std::uint32_t)>&
                                    facts_of);

}  // namespace talven
