#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.h"

namespace talven::linux_platform {

// Output devices and their loopback over the PulseAudio client library; works the same against
// PipeWire's PulseAudio server. Devices are the server's sinks (id: sink name, friendly name: sink
// description); a loopback stream records the sink's monitor source.
//
// One threaded main loop and one server connection, opened on first use and opened again on the
// next call after it broke, so a server that starts or restarts later is picked up. Without a
// server every call returns at once with nothing (no devices, no default, mute unknown). Every
// wait on the server is bounded by `reply_limit`; a call that runs out of time returns nothing.
//
// Every device is listed, and recorded, as float32 at the sink's own rate and channels; the
// server converts from whatever sample type the sink mixes in, never the rate. When a sink
// changes its rate or channels (the server switches an idle sink to the rate of the player that
// starts on it), a stream recording it follows at once: a new server stream at the new format
// takes over, and the handlers' on_format hears of it before its first data. Without on_format
// the stream fails with a Backend error instead.
//
// A sink counts as playing while it has at least one uncorked playback stream of an application,
// that is one not owned by a module of the server (a module's stream has no client). A loopback,
// remap, combined or echo-cancelling sink plays into another sink through such a module stream, so
// the voice it carries is heard on its own monitor only, not twice. A monitor source records zeros
// while nothing plays; streams opened here are corked while their sink is idle and hand over data
// only while it plays, so an idle device delivers nothing and is free to suspend.
//
// Thread: any; calls block briefly on the server. Handlers of all streams and device watches run
// on the main-loop thread, one at a time; a handler must not call back into this object or
// destroy a stream or watch.
class PulseAudioSystem final : public AudioSystem {
 public:
  explicit PulseAudioSystem(std::chrono::milliseconds reply_limit = std::chrono::seconds(5));
  ~PulseAudioSystem() override;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

  std::vector<RenderEndpoint> render_endpoints() override;
  std::optional<std::string> default_render_name() override;
  OpenResult open_loopback(const std::string& endpoint_id, const StreamFormat& format,
                           LoopbackHandlers handlers) override;
  // The default sink's mute flag. PulseAudio has one default sink and no separate
  // communications device, so this is the whole answer.
  std::optional<bool> speakers_muted() override;
  // Calls `changed` when a sink appears, goes or changes, and when the server connection breaks
  // or is made again (a restarted server has new devices). A watch made while there is no server
  // starts with the next connection, which any call of this object makes.
  std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed) override;
  // A program's playback streams (sink inputs) are those whose application.process.id (the
  // stream's, or else its client's) lies in one of its trees, or whose portal or application id
  // is one of its app ids. Each is recorded alone, from its sink's monitor at the sink's format;
  // a paused one delivers nothing. The watch also hears of streams that start or end.
  std::optional<ProgramSound> program_sound(const SoundProgram& program) override;
  OpenResult open_program_loopback(const SoundProgram& program, const std::string& stream_id, const StreamFormat& format,
                                   LoopbackHandlers handlers) override;

  struct Connection;

 private:
  // Shared with open streams, which keep the main loop alive until they are gone.
  std::shared_ptr<Connection> connection_;
};

// Whether a playback stream (or its client) with these properties is `program`'s: its portal or
// application id is one of the program's app ids, or its application.process.id (a plain
// decimal number) lies in one of its trees, by the parent links of /proc (`proc_root` in tests).
bool plays_for(const std::map<std::string, std::string>& properties, const SoundProgram& program,
               const std::string& proc_root = "/proc");

}  // namespace talven::linux_platform
