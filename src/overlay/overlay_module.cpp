#include "overlay/overlay_module.h"

#include "platform/desktop.h"
#include "platform/ui_thread.h"
#include "shell/app.h"
#include "shell/window_labels.h"

namespace talven::overlay {

void OverlayModule::register_commands(shell::CommandTable& commands) {
  using namespace shell;
  commands.add({"overlay_open", {}, CallerRule::CheckCaller, Pool::Worker,
                not_available("overlay_open")});
  commands.add({"overlay_hide", {}, CallerRule::CheckCaller, Pool::Worker,
                not_available("overlay_hide")});
  commands.add({"overlay_visible_get", {}, CallerRule::CheckCaller, Pool::Worker,
                [this](const Invocation&, const DecodedArgs&) {
                  const std::string label(kOverlayWindow);
                  Desktop& desktop = app_.ports().desktop;
                  const bool visible = run_on_ui(
                      app_.ports().ui,
                      [&] { return desktop.has_window(label) && desktop.is_visible(label); },
                      false);
                  return CommandResult::success(visible);
                }});
}

}  // namespace talven::overlay
