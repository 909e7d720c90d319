#pragma once
// The notification-area icon through Shell_NotifyIconW.
#include <windows.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace talven::windows {

// The units of a tooltip the icon's field holds, its terminating null aside.
inline constexpr std::size_t kTooltipUnits = 127;
// The same for a notification's title and text.
inline constexpr std::size_t kNoticeTitleUnits = 63;
inline constexpr std::size_t kNoticeTextUnits = 255;
// The tooltip as the icon shows it: cut to kTooltipUnits, never within a character, and at a
// null character.
std::wstring tooltip_text(const std::string& tooltip);
// The same for any field of `units` UTF-16 units (a notification's title and text).
std::wstring fitted_text(const std::string& utf8, std::size_t units);

// Icons of a hidden top-level window of the UI thread (a message-only window would miss the
// taskbar's broadcast when Explorer starts again). Icons speak NOTIFYICON_VERSION_4: a left
// click (or Enter on the focused icon) reports TrayClick::Left, a double click TrayClick::Double,
// and the context-menu event (a right click, or the menu key) opens the menu, which reports the
// chosen item's id. Thread: UI only.
class WinTray final : public Tray {
 public:
  // `icon` is the caller's and must outlive this object (the composition root loads it from
  // the program's resources).
  explicit WinTray(HICON icon);
  // Removes every icon from the notification area.
  ~WinTray() override;
  WinTray(const WinTray&) = delete;
  WinTray& operator=(const WinTray&) = delete;

  // An icon the taskbar refuses now (none yet, or Explorer busy starting) is kept, and added
  // when the taskbar announces itself ("TaskbarCreated"); so only a missing icon handle, an id
  // in use or a window that cannot be made are errors. The tooltip is cut to what the icon
  // holds (127 UTF-16 units), never within a character.
  std::optional<std::string> create(const std::string& id, const std::string& tooltip,
                                    const std::vector<MenuItem>& menu,
                                    std::function<void(const std::string& item_id)> on_item,
                                    std::function<void(TrayClick)> on_click) override;
  // "Shell_NotifyIcon" while a taskbar exists (Explorer's Shell_TrayWnd), else empty.
  std::string protocol() const override;
  bool set_menu(const std::string& id, const std::vector<MenuItem>& menu) override;
  // The menu is built anew from `current_menu` right before it opens.
  bool refresh_on_open(const std::string& id,
                       std::function<std::vector<MenuItem>()> current_menu) override;

  // A notification from the icon `id` (a balloon; a toast on Windows 10 and later) with a
  // title and a text, cut to what the icon holds. `on_end` is called once: with true when the
  // person clicks it, with false when it times out or is closed. A notification the taskbar
  // cannot show now is shown when the taskbar announces itself. False when there is no such icon.
  bool show_notice(const std::string& id, const std::string& title, const std::string& text,
                   std::function<void(bool clicked)> on_end);

  // The hidden window that the icons' messages come to; null when it could not be made.
  HWND window() const { return window_; }
  // The menu the icon `id` shows now; null when there is no such icon.
  HMENU menu(const std::string& id) const;

 private:
  struct Icon;
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);
  void add_to_taskbar(const Icon& icon) const;
  void show_notice_of(const Icon& icon) const;
  void open_menu(Icon& icon, POINT where);

  HICON image_;
  HWND window_ = nullptr;
  UINT taskbar_created_ = 0;
  std::map<std::string, std::unique_ptr<Icon>> icons_;
  UINT next_icon_number_ = 1;
};

}  // namespace talven::windows
