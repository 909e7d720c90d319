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

}  // namespace talven
