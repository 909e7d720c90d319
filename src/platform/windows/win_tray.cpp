#include "platform/windows/win_tray.h"

// After windows.h: it needs its types.
#include <shellapi.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "platform/windows/wide.h"

namespace talven::windows {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr const wchar_t* kWindowClass = L"TalvenTray";
// Menu commands are 16 bits wide (TrackPopupMenuEx's answer, WM_COMMAND's word); 0 is none.
constexpr UINT kLastCommand = 0xFFFF;

// The text of a menu entry: "&" marks a mnemonic, so a literal one is doubled; a tab puts the
// key combination in the column where menus show them.
std::wstring entry_text(const MenuItem& item) {
  std::wstring text;
  for (const wchar_t c : to_wide(item.text)) {
    if (c == L'&') text += L'&';
    text += c;
  }
  if (!item.accelerator.empty()) text += L'\t' + to_wide(item.accelerator);
  return text;
}

}  // namespace

std::wstring tooltip_text(const std::string& tooltip) {
  return fitted_text(tooltip, kTooltipUnits);
}

std::wstring fitted_text(const std::string& utf8, std::size_t units) {
  std::wstring text = to_wide(utf8);
  text = text.substr(0, text.find(L'\0'));
  std::size_t length = std::min<std::size_t>(text.size(), units);
  // Cut before a surrogate pair rather than within it.
  if (length < text.size() && length > 0 && text[length - 1] >= 0xD800 &&
      text[length - 1] <= 0xDBFF)
    --length;
  return text.substr(0, length);
}

// A built menu and which item each of its commands stands for.
struct TrayMenu {
  HMENU handle = nullptr;
  std::map<UINT, std::string> ids;
  UINT next_command = 1;
  TrayMenu() = default;
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;
  ~TrayMenu() {
    // Its submenus go with it.
    if (handle != nullptr) DestroyMenu(handle);
  }
};

struct WinTray::Icon {
  UINT number = 0;
  std::wstring tooltip;  // cut to fit already
  // Shared with a menu that is open: a menu replaced while the person looks at it stays until
  // it closes.
  std::shared_ptr<TrayMenu> menu;
  std::function<void(const std::string&)> on_item;
  std::function<void(TrayClick)> on_click;
  std::function<std::vector<MenuItem>()> current_menu;
  // The notification the icon shows, until it ends.
  struct Notice {
    std::wstring title, text;  // cut to fit already
    std::function<void(bool)> on_end;
  };
  std::optional<Notice> notice;
};

namespace {

HMENU build_menu(const std::vector<MenuItem>& items, TrayMenu& menu) {
  HMENU handle = CreatePopupMenu();
  if (handle == nullptr) return nullptr;
  UINT position = 0;
  for (const MenuItem& item : items) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    std::wstring text;
    if (item.kind == MenuItemKind::Separator) {
      info.fMask = MIIM_FTYPE;
      info.fType = MFT_SEPARATOR;
    } else {
      text = entry_text(item);
      info.fMask = MIIM_FTYPE | MIIM_STRING | MIIM_STATE;
      info.fType = MFT_STRING;
      info.dwTypeData = text.data();
      info.fState = item.enabled ? MFS_ENABLED : MFS_DISABLED;
      if (item.kind == MenuItemKind::Check && item.checked) info.fState |= MFS_CHECKED;
      if (item.kind == MenuItemKind::Submenu) {
        info.fMask |= MIIM_SUBMENU;
        info.hSubMenu = build_menu(item.submenu, menu);
        if (info.hSubMenu == nullptr) continue;
      } else {
        if (menu.next_command > kLastCommand) continue;
        info.fMask |= MIIM_ID;
        info.wID = menu.next_command++;
        if (!item.id.empty()) menu.ids.emplace(info.wID, item.id);
      }
    }
    if (InsertMenuItemW(handle, position, TRUE, &info))
      ++position;
    else if (info.hSubMenu != nullptr)
      DestroyMenu(info.hSubMenu);
  }
  return handle;
}

std::shared_ptr<TrayMenu> make_menu(const std::vector<MenuItem>& items) {
  auto menu = std::make_shared<TrayMenu>();
  menu->handle = build_menu(items, *menu);
  return menu;
}

}  // namespace

WinTray::WinTray(HICON icon) : image_(icon) {
  static const ATOM window_class = [] {
    WNDCLASSW c{};
    c.lpfnWndProc = &WinTray::window_proc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = kWindowClass;
    return RegisterClassW(&c);
  }();
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  if (window_class == 0) return;
  // Top-level and never shown: only top-level windows hear the taskbar's broadcast.
  window_ = CreateWindowExW(0, MAKEINTATOM(window_class), L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                            nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window_ == nullptr) return;
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // A program that runs elevated would otherwise not hear Explorer (which is not) start again.
  if (taskbar_created_ != 0)
    ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);
}

WinTray::~WinTray() {
  for (const auto& [id, icon] : icons_) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = icon->number;
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (window_ != nullptr) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void WinTray::add_to_taskbar(const Icon& icon) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = icon.number;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kIconMessage;
  data.hIcon = image_;
  static_assert(std::size(decltype(data.szTip){}) == kTooltipUnits + 1);
  icon.tooltip.copy(data.szTip, kTooltipUnits);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return;
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  if (icon.notice) show_notice_of(icon);
}

void WinTray::show_notice_of(const Icon& icon) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = icon.number;
  data.uFlags = NIF_INFO;
  // The person is signing in: the notice must be seen even though the program has not been
  // used yet, so no quiet-time flag.
  data.dwInfoFlags = NIIF_ERROR;
  static_assert(std::size(decltype(data.szInfoTitle){}) == kNoticeTitleUnits + 1);
  static_assert(std::size(decltype(data.szInfo){}) == kNoticeTextUnits + 1);
  icon.notice->title.copy(data.szInfoTitle, kNoticeTitleUnits);
  icon.notice->text.copy(data.szInfo, kNoticeTextUnits);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool WinTray::show_notice(const std::string& id, const std::string& title, const std::string& text,
                          std::function<void(bool clicked)> on_end) {
  const auto it = icons_.find(id);
  if (it == icons_.end()) return false;
  Icon& icon = *it->second;
  icon.notice = Icon::Notice{fitted_text(title, kNoticeTitleUnits),
                             fitted_text(text, kNoticeTextUnits), std::move(on_end)};
  show_notice_of(icon);
  return true;
}

std::optional<std::string> WinTray::create(const std::string& id, const std::string& tooltip,
                                           const std::vector<MenuItem>& menu,
                                           std::function<void(const std::string&)> on_item,
                                           std::function<void(TrayClick)> on_click) {
  if (icons_.count(id)) return "a tray icon " + id + " exists already";
  if (image_ == nullptr) return std::string("the program has no icon");
  if (window_ == nullptr) return "no window for the tray icon: " + system_message(GetLastError());
  auto icon = std::make_unique<Icon>();
  icon->number = next_icon_number_++;
  icon->tooltip = tooltip_text(tooltip);
  icon->menu = make_menu(menu);
  icon->on_item = std::move(on_item);
  icon->on_click = std::move(on_click);
  add_to_taskbar(*icon);
  icons_.emplace(id, std::move(icon));
  return std::nullopt;
}

std::string WinTray::protocol() const {
  return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr ? "Shell_NotifyIcon" : std::string();
}

bool WinTray::set_menu(const std::string& id, const std::vector<MenuItem>& menu) {
  const auto it = icons_.find(id);
  if (it == icons_.end()) return false;
  it->second->menu = make_menu(menu);
  return true;
}

bool WinTray::refresh_on_open(const std::string& id,
                              std::function<std::vector<MenuItem>()> current_menu) {
  const auto it = icons_.find(id);
  if (it == icons_.end()) return false;
  it->second->current_menu = std::move(current_menu);
  return true;
}

HMENU WinTray::menu(const std::string& id) const {
  const auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second->menu->handle;
}

void WinTray::open_menu(Icon& icon, POINT where) {
  if (icon.current_menu) {
    // A copy: the source may replace itself.
    const auto current_menu = icon.current_menu;
    icon.menu = make_menu(current_menu());
  }
  const std::shared_ptr<TrayMenu> shown = icon.menu;
  if (shown->handle == nullptr) return;
  // Windows closes a notification icon's menu when the person clicks elsewhere only if its
  // owner is the foreground window, and after the menu the owner must get a message of its own.
  SetForegroundWindow(window_);
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  const auto command = static_cast<UINT>(TrackPopupMenuEx(
      shown->handle, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY,
      where.x, where.y, window_, nullptr));
  PostMessageW(window_, WM_NULL, 0, 0);
  const auto chosen = shown->ids.find(command);
  if (chosen == shown->ids.end() || !icon.on_item) return;
  // A copy: the handler may replace the menu or the handler itself.
  const auto on_item = icon.on_item;
  on_item(chosen->second);
}

LRESULT CALLBACK WinTray::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
    return self->on_message(message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT WinTray::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    // Explorer started again (or for the first time): it knows none of the icons.
    for (const auto& [id, icon] : icons_) add_to_taskbar(*icon);
    return 0;
  }
  if (message != kIconMessage) return DefWindowProcW(window_, message, wparam, lparam);
  // Version 4: the event in the low word, the icon in the high one; the anchor point in wparam.
  const UINT event = LOWORD(static_cast<DWORD>(lparam));
  const UINT number = HIWORD(static_cast<DWORD>(lparam));
  Icon* icon = nullptr;
  for (const auto& [id, entry] : icons_)
    if (entry->number == number) icon = entry.get();
  if (icon == nullptr) return 0;
  const auto report = [icon](TrayClick click) {
    if (!icon->on_click) return;
    const auto on_click = icon->on_click;
    on_click(click);
  };
  switch (event) {
    case NIN_SELECT:
    case NIN_KEYSELECT:
      report(TrayClick::Left);
      break;
    case WM_LBUTTONDBLCLK:
      report(TrayClick::Double);
      break;
    case NIN_BALLOONUSERCLICK:
    case NIN_BALLOONTIMEOUT:
    case NIN_BALLOONHIDE:
      if (icon->notice) {
        // Taken first: the handler may end the program or show another notice.
        const auto on_end = std::move(icon->notice->on_end);
        icon->notice.reset();
        if (on_end) on_end(event == NIN_BALLOONUSERCLICK);
      }
      break;
    case WM_CONTEXTMENU: {
      const POINT where{static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))};
      open_menu(*icon, where);
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace talven::windows
