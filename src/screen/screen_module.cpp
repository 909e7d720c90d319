#include "screen/screen_module.h"

#include "shell/app.h"

namespace talven::screen {

void ScreenModule::register_commands(shell::CommandTable& commands) {
  using namespace shell;
  // Grabbing the screen takes tens of milliseconds: the blocking pool.
  commands.add({"capture_screen", {}, CallerRule::CheckCaller, Pool::Blocking,
                not_available("capture_screen")});
  commands.add({"capture_hidden_get", {}, CallerRule::CheckCaller, Pool::Worker,
                [this](const Invocation&, const DecodedArgs&) {
                  return CommandResult::success(app_.state().preferences.get().hide_from_capture);
                }});
  // Showing the windows to screen sharing again asks the person first.
  commands.add({"capture_hidden_set", {{"on", ArgKind::Boolean}}, CallerRule::CheckCaller,
                Pool::Blocking, not_available("capture_hidden_set")});
}

}  // namespace talven::screen
