#include "shell/tray.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>

#include "app_info.h"
#include "diag/diag.h"
#include "platform/autostart.h"
#include "platform/desktop.h"
#include "platform/ui_thread.h"
#include "prefs/preferences.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "shell/window_labels.h"

namespace talven::shell {

namespace {

using i18n::Text;

MenuItem normal(std::string id, std::string_view text) {
  MenuItem item;
  item.id = std::move(id);
  item.text = std::string(text);
  return item;
}

MenuItem check(std::string id, std::string_view text, bool checked) {
  MenuItem item = normal(std::move(id), text);
  item.kind = MenuItemKind::Check;
  item.checked = checked;
  return item;
}

MenuItem separator() {
  MenuItem item;
  item.kind = MenuItemKind::Separator;
  return item;
}

// Only the O, T and S keys with exactly Control and Shift are the program's shortcuts.
bool is_ctrl_shift(const Shortcut& s) { return s.ctrl && s.shift && !s.alt; }

}  // namespace

std::vector<MenuItem> tray_menu_items(const TrayView& view, const i18n::UiTexts& texts) {
  const auto text = [&](Text key) { return texts[static_cast<std::size_t>(key)]; };
  std::vector<MenuItem> menu;
  menu.push_back(normal("open", text(Text::tray_open)));
  menu.push_back(normal("signin", text(Text::tray_sign_in)));
  menu.push_back(separator());

  MenuItem overlay = normal(
      "overlay", text(view.overlay_exists && view.overlay_visible ? Text::tray_hide_overlay
                                                                  : Text::tray_show_overlay));
  overlay.accelerator = std::string(kOverlayAccelerator);
  menu.push_back(std::move(overlay));

  MenuItem click_through =
      check("click-through", text(Text::tray_click_through), view.click_through);
  click_through.enabled = view.overlay_exists;
  click_through.accelerator = std::string(kClickThroughAccelerator);
  menu.push_back(std::move(click_through));

  MenuItem see_through;
  see_through.kind = MenuItemKind::Submenu;
  see_through.text = std::string(text(Text::tray_see_through));
  const long shown = std::lround(std::clamp(view.overlay_opacity * 100.0, 0.0, 255.0));
  for (const int level : kSeeThroughLevels) {
    const std::string label =
        level == 100 ? std::string(text(Text::tray_solid)) : std::to_string(level) + "%";
    see_through.submenu.push_back(
        check(std::string(kOpacityPrefix) + std::to_string(level), label, level == shown));
  }
  menu.push_back(std::move(see_through));

  if (view.can_hide_from_capture) {
    menu.push_back(check("hide", text(Text::tray_hide_from_capture), view.hide_from_capture));
  } else {
    MenuItem hide = check("hide", text(Text::tray_hide_unavailable), false);
    hide.enabled = false;
    menu.push_back(std::move(hide));
  }
  menu.push_back(check("capture", text(Text::tray_allow_capture), view.capture_allowed));
  menu.push_back(check("call-sound", text(Text::tray_call_sound_only), view.call_sound_only));
  menu.push_back(check("autostart", text(Text::tray_start_at_sign_in), view.start_at_sign_in));
  menu.push_back(separator());
  menu.push_back(normal("updates", text(Text::tray_check_updates)));
  MenuItem version = normal("", i18n::fill_version(text(Text::tray_version), view.version));
  version.enabled = false;
  menu.push_back(std::move(version));
  menu.push_back(separator());
  menu.push_back(normal("quit", text(Text::tray_quit)));
  return menu;
}

std::optional<int> opacity_level_of(std::string_view id) {
  if (!id.starts_with(kOpacityPrefix) || id.size() == kOpacityPrefix.size()) return std::nullopt;
  std::string_view number = id.substr(kOpacityPrefix.size());
  if (number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.size() > 3) return std::nullopt;
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int value = 0;
  std::from_chars(number.data(), number.data() + number.size(), value);
  if (value > 255) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------------

TrayShell::TrayShell(App& app) : app_(app) {}

std::vector<MenuItem> TrayShell::build_tray_menu() {
  TrayView view;
  {
    auto prefs = app_.state().preferences.lock();
    view.hide_from_capture = prefs->hide_from_capture;
    view.capture_allowed = prefs->capture_allowed;
    view.call_sound_only = prefs->call_sound_only;
    view.overlay_opacity = prefs->overlay_opacity;
  }
  view.click_through = app_.state().click_through.load();
  Desktop& desktop = app_.ports().desktop;
  const std::string overlay(kOverlayWindow);
  view.can_hide_from_capture = desktop.can_exclude_from_capture();
  view.overlay_exists = desktop.has_window(overlay);
  view.overlay_visible = view.overlay_exists && desktop.is_visible(overlay);
  view.start_at_sign_in = app_.ports().autostart.enabled();
  view.version = app_.config().version;
  return tray_menu_items(view, i18n::ui_texts());
}

std::optional<std::string> TrayShell::start_tray(Tray& tray) {
  const std::string id(kTrayId);
  // Said once, in the log and on standard error: which protocol the icon goes through is the
  // first thing to know when a person cannot find it.
  const std::string protocol = tray.protocol();
  // Some Linux desktops have no notification area. The program stays usable through its main
  // window and its launcher's actions, and closing that window ends it, so nothing is left
  // running out of reach; the icon docks by itself if a tray appears later.
  const std::string line =
      protocol.empty() ? "system tray: none (no system tray: the tray icon shows once one is "
                         "available)"
                       : "system tray: " + protocol;
  diag::log(line);
  std::cerr << (line + "\n") << std::flush;
  if (auto error = tray.create(
          id, std::string(kProductName), build_tray_menu(),
          [this](const std::string& item) { on_tray_menu(item); },
          [this](TrayClick click) { on_tray_icon(click); }))
    return "tray icon: " + *error;
  // The start-at-sign-in item shows the system's record, which the person may change in the
  // system's settings while the program runs.
  tray.refresh_on_open(id, [this] { return build_tray_menu(); });
  app_.set_tray_refresher([this, &tray, id] {
    app_.ports().ui.post([this, &tray, id] { tray.set_menu(id, build_tray_menu()); });
  });
  return std::nullopt;
}

void TrayShell::register_shortcuts(GlobalShortcuts& shortcuts) {
  for (const char key : {'O', 'T', 'S'}) {
    const Shortcut shortcut{.ctrl = true, .shift = true, .alt = false, .key = key};
    if (auto error = shortcuts.register_shortcut(
            shortcut, [this](const Shortcut& s, KeyState state) { on_shortcut(s, state); }))
      // One write for the whole line, so a line another thread writes cannot split it.
      std::cerr << ("shortcut not available: " + *error + "\n") << std::flush;
  }
}

void TrayShell::on_tray_menu(const std::string& id) {
  if (const auto level = opacity_level_of(id)) {
    owners_.set_overlay_opacity(*level);
  } else if (id == "open") {
    app_.show_main();
  } else if (id == "signin") {
    app_.open_signin_window();
  } else if (id == "overlay") {
    owners_.toggle_overlay();
  } else if (id == "click-through") {
    owners_.set_click_through(!app_.state().click_through.load());
  } else if (id == "hide") {
    owners_.set_hidden_from_capture(!app_.state().preferences.get().hide_from_capture);
  } else if (id == "capture") {
    owners_.set_capture_allowed(!app_.state().preferences.get().capture_allowed);
  } else if (id == "call-sound") {
    owners_.set_call_sound_only(!app_.state().preferences.get().call_sound_only);
  } else if (id == "autostart") {
    Autostart& autostart = app_.ports().autostart;
    // A write the system refuses leaves its record as it was, and the menu shows that record.
    if (auto error = autostart.set_enabled(!autostart.enabled()))
      diag::log("start at sign-in not changed: " + *error);
    app_.refresh_tray_menu();
  } else if (id == "updates") {
    owners_.check_updates();
  } else if (id == "quit") {
    app_.quit_app();
  }
}

void TrayShell::on_tray_icon(TrayClick click) {
  if (click == TrayClick::Left) app_.show_main();
}

void TrayShell::on_shortcut(const Shortcut& shortcut, KeyState state) {
  if (state != KeyState::Pressed || !is_ctrl_shift(shortcut)) return;
  switch (shortcut.key) {
    case 'O':
      owners_.toggle_overlay();
      break;
    case 'T':
      owners_.set_click_through(!app_.state().click_through.load());
      break;
    case 'S':
      app_.events().emit(kEventReadScreen, nullptr);
      break;
    default:
      break;
  }
}

}  // namespace talven::shell
