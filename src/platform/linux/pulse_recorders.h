#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/recorders.h"

namespace talven::linux_platform {

// The programs recording from input devices, over the PulseAudio client library (PipeWire's
// PulseAudio server included): the server's source outputs on sources that are not monitors,
// named by their application properties. Paused (corked) streams are not listed. A sandboxed app's
// process id is the one of its own namespace; its app id (Flatpak, portal) and names identify it
// instead.
//
// Its own server connection and threaded main loop, opened on first use and again after it
// broke; no autospawn. Every wait is bounded by `reply_limit`; without a server `recording`
// answers none.
//
// `own_pid` is this program: it and every process below it (the web engine's) are marked own.
//
// Thread: any; calls block briefly on the server. Watch callbacks run on the main-loop thread.
class PulseRecorders final : public Recorders {
 public:
  explicit PulseRecorders(std::uint32_t own_pid,
                          std::chrono::milliseconds reply_limit = std::chrono::seconds(2));
  ~PulseRecorders() override;
  PulseRecorders(const PulseRecorders&) = delete;
  PulseRecorders& operator=(const PulseRecorders&) = delete;

  std::optional<RecordingState> recording() override;
  // Called when a recording stream opens, closes, pauses or resumes, when a source comes or
  // goes, and when the connection breaks or is made again. A watch made without a server starts
  // with the next connection, which `recording` (or this call) makes.
  std::unique_ptr<RecorderWatch> watch(std::function<void()> changed) override;

  struct Connection;

 private:
  std::shared_ptr<Connection> connection_;
};

// A recorder from the properties of a source output (application.process.id and .binary,
// application.name, the app id properties, media.name), with no process looked up: `own` stays
// false. Texts are kept to a bounded length; a process id that is not a plain decimal number in
// range is 0.
Recorder recorder_from_properties(const std::map<std::string, std::string>& properties);

// Whether `pid` is `ancestor` or a process below it, by the parent links in /proc (`proc_root`
// in tests). A process that cannot be read ends the walk: no.
bool descends_from(std::uint32_t pid, std::uint32_t ancestor,
                   const std::string& proc_root = "/proc");

// What /proc (`proc_root` in tests) says of `pid`: its parent and its executable's path; none
// when either cannot be read.
std::optional<ProcessFacts> process_facts(std::uint32_t pid, const std::string& proc_root = "/proc");

// When `pid` started (field 22 of its /proc stat, in clock ticks since boot); none when it does
// not run or cannot be read.
std::optional<std::uint64_t> process_start(std::uint32_t pid,
                                           const std::string& proc_root = "/proc");

// Whether the process `root` that started at `start` (0: not known) still runs: a process that
// has its pid but started at another time is another one.
bool root_runs(std::uint32_t root, std::uint64_t start, const std::string& proc_root = "/proc");

// The top of `recorder`'s process tree (`process_tree_root`), or 0 when its pid does not run
// the executable the sound server names (a sandboxed app's namespace pid) or cannot be read.
std::uint32_t recorder_tree_root(const Recorder& recorder, const std::string& proc_root = "/proc");

}  // namespace talven::linux_platform
