#include "calls/calls_module.h"

#include "shell/app.h"

namespace talven::calls {

void CallsModule::register_commands(shell::CommandTable& commands) {
  using namespace shell;
  commands.add({"detect_calls_get", {}, CallerRule::CheckCaller, Pool::Worker,
                [this](const Invocation&, const DecodedArgs&) {
                  return CommandResult::success(app_.state().preferences.get().detect_calls);
                }});
  commands.add({"detect_calls_set", {{"on", ArgKind::Boolean}}, CallerRule::CheckCaller,
                Pool::Worker, not_available("detect_calls_set")});
  commands.add({"prompt_choose", {{"choice", ArgKind::Text}}, CallerRule::PromptWindow,
                Pool::Worker, not_available("prompt_choose")});
}

void CallsModule::stop() {
  if (auto detector = app_.state().detector_stop.take()) detector->request_stop();
}

}  // namespace talven::calls
