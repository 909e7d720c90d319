#include "audio/audio_module.h"

#include "shell/app.h"

namespace talven::audio {

void AudioModule::register_commands(shell::CommandTable& commands) {
  using namespace shell;
  // Starting call audio may ask the person for consent first, so it waits on the blocking pool.
  commands.add({"capture_start", {{"onFrame", ArgKind::Channel}}, CallerRule::CheckCaller,
                Pool::Blocking, not_available("capture_start")});
  commands.add({"capture_stop", {}, CallerRule::CheckCaller, Pool::Worker,
                not_available("capture_stop")});
  commands.add({"capture_permit", {}, CallerRule::CheckCaller, Pool::Blocking,
                not_available("capture_permit")});
}

void AudioModule::stop() { app_.stop_call_audio(); }

std::optional<std::string> AudioModule::permit_capture() {
  return "capture_permit is not available in this version";
}

}  // namespace talven::audio
