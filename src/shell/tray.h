#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.h"
#include "platform/shortcuts.h"
#include "platform/tray.h"

namespace talven::shell {

class App;

inline constexpr std::string_view kTrayId = "talven";
inline constexpr std::string_view kOpacityPrefix = "opacity-";
// The see-through levels of the menu, in menu order, in percent.
inline constexpr std::array<int, 4> kSeeThroughLevels = {100, 85, 75, 60};
inline constexpr std::string_view kOverlayAccelerator = "Ctrl+Shift+O";
inline constexpr std::string_view kClickThroughAccelerator = "Ctrl+Shift+T";

// The operations that the tray items and the global shortcuts switch. Each belongs to the
// subsystem that owns the setting; that subsystem puts its own in here when the modules are
// built. Thread: UI (tray and shortcut handlers).
// An operation no subsystem has put in does nothing.
struct TrayOwners {
  std::function<void()> toggle_overlay = [] {};
  std::function<void(bool on)> set_click_through = [](bool) {};
  // `level` in percent, 0-255 as the menu id carries it.
  std::function<void(int level)> set_overlay_opacity = [](int) {};
  std::function<void(bool on)> set_hidden_from_capture = [](bool) {};
  std::function<void(bool on)> set_capture_allowed = [](bool) {};
  std::function<void(bool on)> set_call_sound_only = [](bool) {};
  std::function<void()> check_updates = [] {};
};

// What the menu shows, copied from the shared state and the windows.
struct TrayView {
  bool overlay_exists = false;
  bool overlay_visible = false;
  bool click_through = false;
  double overlay_opacity = 0.75;
  bool hide_from_capture = true;
  // False where the system cannot keep windows out of screen sharing: the item is greyed out,
  // unchecked, and says why.
  bool can_hide_from_capture = true;
  bool capture_allowed = false;
  bool call_sound_only = true;
  // The system's own record: whether it starts the program when the person signs in.
  bool start_at_sign_in = false;
  std::string version;
};

// The menu for `view` in the language of `texts`.
std::vector<MenuItem> tray_menu_items(const TrayView& view, const i18n::UiTexts& texts);
// The level of an "opacity-<n>" item id: an unsigned decimal 0-255 with one optional leading
// "+"; none for anything else.
std::optional<int> opacity_level_of(std::string_view id);

// The tray icon, its menu and the global shortcuts.
class TrayShell {
 public:
  explicit TrayShell(App& app);
  TrayOwners& owners() { return owners_; }

  // Start-up: the icon with its first menu, which reads the system's start-at-sign-in record
  // again each time it opens; an error text when it cannot be built. Thread: UI.
  std::optional<std::string> start_tray(Tray& tray);
  // Start-up: Ctrl+Shift+O, T and S, in that order; a refusal is one line on standard error.
  // Thread: UI.
  void register_shortcuts(GlobalShortcuts& shortcuts);

  // Thread: UI.
  std::vector<MenuItem> build_tray_menu();
  void on_tray_menu(const std::string& id);
  void on_tray_icon(TrayClick click);
  void on_shortcut(const Shortcut& shortcut, KeyState state);

 private:
  App& app_;
  TrayOwners owners_;
};

}  // namespace talven::shell
