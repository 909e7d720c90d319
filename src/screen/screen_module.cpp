#include "screen/screen_module.h"

#include "audio/audio_module.h"
#include "i18n/i18n.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/ui_thread.h"
#include "prefs/preferences.h"
#include "screen/picture.h"
#include "shell/app.h"
#include "shell/window_labels.h"

namespace talven::screen {

namespace {
constexpr std::string_view kPageWindows[] = {shell::kMainWindow, shell::kOverlayWindow,
                                             shell::kPromptWindow, shell::kSigninWindow};
}

void ScreenModule::register_commands(shell::CommandTable& commands) {
  using namespace shell;
  // Grabbing the screen takes tens of milliseconds and the permission step may ask the person:
  // the blocking pool.
  commands.add({"capture_screen", {}, CallerRule::CheckCaller, Pool::Blocking,
                [this](const Invocation&, const DecodedArgs&) {
                  auto* audio = app_.find_module<audio::AudioModule>();
                  if (audio == nullptr) return CommandResult::failure("not allowed");
                  if (auto refusal = audio->permit_capture())
                    return CommandResult::failure(*refusal);
                  Picture picture = capture_primary_screen(screens_);
                  if (!picture.data_url) return CommandResult::failure(picture.error);
                  return CommandResult::success(std::move(*picture.data_url));
                }});
  commands.add({"capture_hidden_get", {}, CallerRule::CheckCaller, Pool::Worker,
                [this](const Invocation&, const DecodedArgs&) {
                  return CommandResult::success(app_.state().preferences.get().hide_from_capture);
                }});
  // Showing the windows to screen sharing again asks the person first, on the blocking pool.
  commands.add({"capture_hidden_set", {{"on", ArgKind::Boolean}}, CallerRule::CheckCaller,
                Pool::Blocking, [this](const Invocation&, const DecodedArgs& args) {
                  const bool on = args.flag("on");
                  const bool hidden = app_.state().preferences.get().hide_from_capture;
                  if (!on && hidden && !confirm_show_in_sharing())
                    return CommandResult::success(true);
                  set_hidden_from_capture(on);
                  return CommandResult::success(on);
                }});
}

bool ScreenModule::confirm_show_in_sharing() {
  using i18n::Text;
  const auto text = [](Text t) { return std::string(i18n::ui_text(t)); };
  return app_.ports().dialogs.ask(text(Text::unhide_title), text(Text::unhide_text),
                                  text(Text::unhide_show), text(Text::unhide_keep));
}

void ScreenModule::set_hidden_from_capture(bool on) {
  {
    auto prefs = app_.state().preferences.lock();
    prefs->hide_from_capture = on;
    prefs::save_prefs(app_.ports().folders, *prefs);
  }
  app_.ports().ui.post([this, on] {
    Desktop& desktop = app_.ports().desktop;
    // A window that cannot take the setting stays as it is; the others still get it.
    for (const std::string_view label : kPageWindows)
      if (desktop.has_window(std::string(label)))
        desktop.set_capture_excluded(std::string(label), on);
  });
  app_.events().emit(shell::kEventCaptureHidden, on);
  app_.refresh_tray_menu();
}

}  // namespace talven::screen
