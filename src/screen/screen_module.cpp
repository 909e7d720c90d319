#include "screen/screen_module.h"

#include "audio/audio_module.h"
#include "diag/diag.h"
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
                  return CommandResult::success(hidden_in_effect());
                }});
  // Showing the windows to screen sharing again asks the person first, on the blocking pool.
  commands.add({"capture_hidden_set", {{"on", ArgKind::Boolean}}, CallerRule::CheckCaller,
                Pool::Blocking, [this](const Invocation&, const DecodedArgs& args) {
                  const bool on = args.flag("on");
                  // Where nothing can be hidden the windows already show in sharing: nothing
                  // to warn about. The answer is what is in effect, not what was asked.
                  if (!on && hidden_in_effect() && !confirm_show_in_sharing())
                    return CommandResult::success(true);
                  set_hidden_from_capture(on);
                  return CommandResult::success(hidden_in_effect());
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
  app_.events().emit(shell::kEventCaptureHidden, on && can_hide());
  app_.refresh_tray_menu();
}

bool ScreenModule::can_hide() const { return app_.ports().desktop.can_exclude_from_capture(); }

bool ScreenModule::hidden_in_effect() const {
  return can_hide() && app_.state().preferences.get().hide_from_capture;
}

void ScreenModule::start() {
  if (can_hide()) return;
  // Said once, so a person who finds the overlay in a screen share can learn why from the log.
  diag::log("hiding from screen sharing is not possible on this desktop: the program's windows "
            "show in screen sharing");
}

}  // namespace talven::screen
