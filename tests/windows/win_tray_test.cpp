// The tray icon: added to the notification area (under wine, wine's own), its window's messages
// as the taskbar sends them, and the menu as Windows holds it.
#include "platform/windows/win_tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <thread>

#include "platform/windows/wide.h"
#include "test_support.h"

namespace talven::windows {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

constexpr UINT kIconMessage = WM_APP + 1;

// The message the taskbar sends for an event of the icon `number` (NOTIFYICON_VERSION_4).
LRESULT send_event(HWND window, UINT event, UINT number = 1, POINT at = {200, 300}) {
  return SendMessageW(window, kIconMessage, MAKEWPARAM(at.x, at.y), MAKELPARAM(event, number));
}

bool icon_known(HWND window, UINT number) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = number;
  data.uFlags = NIF_TIP;
  wcscpy(data.szTip, L"probe");
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

struct Entry {
  UINT type = 0;
  UINT state = 0;
  UINT id = 0;
  std::wstring text;
  HMENU submenu = nullptr;
};

std::vector<Entry> entries_of(HMENU menu) {
  std::vector<Entry> entries;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING | MIIM_SUBMENU;
    info.dwTypeData = text;
    info.cch = 256;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) break;
    entries.push_back({info.fType, info.fState, info.wID, text, info.hSubMenu});
  }
  return entries;
}

MenuItem item(std::string id, std::string text, MenuItemKind kind = MenuItemKind::Normal) {
  MenuItem entry;
  entry.id = std::move(id);
  entry.text = std::move(text);
  entry.kind = kind;
  return entry;
}

std::vector<MenuItem> sample_menu() {
  MenuItem open = item("open", "Open TALVEN");
  open.accelerator = "Ctrl+Shift+O";
  MenuItem overlay = item("overlay", "Overlay", MenuItemKind::Check);
  overlay.checked = true;
  MenuItem signed_in = item("", "Signed in as a&b");
  signed_in.enabled = false;
  MenuItem languages = item("", "Language", MenuItemKind::Submenu);
  MenuItem english = item("lang:en", "English", MenuItemKind::Check);
  english.checked = true;
  languages.submenu = {item("lang:de", "Deutsch", MenuItemKind::Check), english};
  return {open,
          overlay,
          item("silent", "Silent", MenuItemKind::Check),
          signed_in,
          item("", "", MenuItemKind::Separator),
          languages,
          item("quit", "Quit")};
}

class WinTrayTest : public testing::Test {
 protected:
  std::optional<std::string> create(const std::vector<MenuItem>& menu = sample_menu()) {
    return tray_.create(
        "main", "TALVEN", menu, [this](const std::string& id) { items_.push_back(id); },
        [this](TrayClick click) { clicks_.push_back(click); });
  }

  HICON icon_ = LoadIconW(nullptr, IDI_APPLICATION);
  WinTray tray_{icon_};
  std::vector<std::string> items_;
  std::vector<TrayClick> clicks_;
};

TEST_F(WinTrayTest, TheIconIsAddedAndReportsLeftAndDoubleClicksOnly) {
  ASSERT_EQ(create(), std::nullopt);
  ASSERT_NE(tray_.window(), nullptr);
  EXPECT_EQ(create(), "a tray icon main exists already");
  if (!tray_.protocol().empty()) {
    EXPECT_TRUE(icon_known(tray_.window(), 1)) << "the taskbar does not know the icon";
  }
  // The hidden window is never shown.
  EXPECT_FALSE(IsWindowVisible(tray_.window()));

  send_event(tray_.window(), NIN_SELECT);
  send_event(tray_.window(), WM_LBUTTONDBLCLK);
  send_event(tray_.window(), NIN_KEYSELECT);
  // Button events that are no click of the port's, and another icon's events.
  send_event(tray_.window(), WM_LBUTTONDOWN);
  send_event(tray_.window(), WM_LBUTTONUP);
  send_event(tray_.window(), WM_RBUTTONUP);
  send_event(tray_.window(), WM_MOUSEMOVE);
  send_event(tray_.window(), NIN_SELECT, 2);
  EXPECT_THAT(clicks_, ElementsAre(TrayClick::Left, TrayClick::Double, TrayClick::Left));
  EXPECT_THAT(items_, testing::IsEmpty());
}

// A notification ends once, on the first of the taskbar's events that end it: a click reports
// true, a time-out or a close false; other icons' events and events without a notification are
// no end of it.
TEST_F(WinTrayTest, ANoticeEndsOnceWithWhetherItWasClicked) {
  ASSERT_EQ(create(), std::nullopt);
  struct Case {
    UINT event;
    bool clicked;
  } cases[] = {
      {NIN_BALLOONUSERCLICK, true},
      {NIN_BALLOONTIMEOUT, false},
      {NIN_BALLOONHIDE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    std::vector<bool> ends;
    EXPECT_FALSE(tray_.show_notice("other", "TALVEN", "text", [](bool) {}));
    ASSERT_TRUE(tray_.show_notice("main", "TALVEN", "The runtime is missing.",
                                  [&](bool clicked) { ends.push_back(clicked); }));
    send_event(tray_.window(), NIN_BALLOONSHOW);
    send_event(tray_.window(), c.event, 2);  // another icon's
    send_event(tray_.window(), NIN_SELECT);
    EXPECT_THAT(ends, testing::IsEmpty());
    send_event(tray_.window(), c.event);
    send_event(tray_.window(), NIN_BALLOONUSERCLICK);
    send_event(tray_.window(), NIN_BALLOONTIMEOUT);
    EXPECT_THAT(ends, ElementsAre(c.clicked));
  }
  EXPECT_THAT(clicks_, ElementsAre(TrayClick::Left, TrayClick::Left, TrayClick::Left));
}

// The title and text are cut to the icon's fields, never within a character.
TEST(FittedText, CutsToTheFieldAndNeverWithinACharacter) {
  const std::string pair = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  struct Case {
    std::string text;
    std::size_t units;
    std::wstring fitted;
  } cases[] = {
      {"TALVEN", 63, L"TALVEN"},
      {std::string(300, 'a'), 255, std::wstring(255, L'a')},
      {std::string(62, 'a') + pair, 63, std::wstring(62, L'a')},
      {std::string(61, 'a') + pair, 63, std::wstring(61, L'a') + L"\xD83D\xDE00"},
      {std::string("ab\0cd", 5), 63, L"ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(fitted_text(c.text, c.units), c.fitted) << c.text;
}

TEST_F(WinTrayTest, TheMenuHoldsEveryKindOfItem) {
  ASSERT_EQ(create(), std::nullopt);
  const HMENU menu = tray_.menu("main");
  ASSERT_NE(menu, nullptr);
  const auto entries = entries_of(menu);
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].text, L"Open TALVEN\tCtrl+Shift+O");
  EXPECT_EQ(entries[0].type, static_cast<UINT>(MFT_STRING));
  EXPECT_EQ(entries[0].state & (MFS_CHECKED | MFS_DISABLED), 0u);
  EXPECT_EQ(entries[1].text, L"Overlay");
  EXPECT_NE(entries[1].state & MFS_CHECKED, 0u);
  EXPECT_EQ(entries[2].state & MFS_CHECKED, 0u);
  EXPECT_EQ(entries[3].text, L"Signed in as a&&b");
  EXPECT_NE(entries[3].state & MFS_DISABLED, 0u);
  EXPECT_NE(entries[4].type & MFT_SEPARATOR, 0u);
  EXPECT_EQ(entries[5].text, L"Language");
  ASSERT_NE(entries[5].submenu, nullptr);
  const auto languages = entries_of(entries[5].submenu);
  ASSERT_EQ(languages.size(), 2u);
  EXPECT_EQ(languages[0].text, L"Deutsch");
  EXPECT_EQ(languages[0].state & MFS_CHECKED, 0u);
  EXPECT_EQ(languages[1].text, L"English");
  EXPECT_NE(languages[1].state & MFS_CHECKED, 0u);
  EXPECT_EQ(entries[6].text, L"Quit");
  // Every command apart.
  std::vector<UINT> ids = {entries[0].id,   entries[1].id,   entries[2].id, entries[3].id,
                           languages[0].id, languages[1].id, entries[6].id};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_NE(ids.front(), 0u);

  // Replaced whole.
  EXPECT_TRUE(tray_.set_menu("main", {item("quit", "Beenden")}));
  const auto replaced = entries_of(tray_.menu("main"));
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].text, L"Beenden");
  EXPECT_FALSE(IsMenu(menu)) << "the old menu was left behind";
  EXPECT_FALSE(tray_.set_menu("other", {}));
  EXPECT_EQ(tray_.menu("other"), nullptr);
}

// Watches for the icon's menu on screen from another thread and picks with the keyboard, as a
// person would: the first `downs` entries down, then Enter (or Esc for none).
class MenuPicker {
 public:
  explicit MenuPicker(int downs)
      : downs_(downs), thread_([this](std::stop_token stop) { run(stop); }) {}
  int menus_seen() const { return seen_; }

 private:
  void run(const std::stop_token& stop) {
    HWND shown = nullptr;
    while (!stop.stop_requested()) {
      HWND menu = FindWindowW(L"#32768", nullptr);
      if (menu != nullptr && IsWindowVisible(menu) && menu != shown) {
        shown = menu;
        ++seen_;
        for (int i = 0; i < downs_; ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(menu, WM_KEYDOWN, downs_ > 0 ? VK_RETURN : VK_ESCAPE, 0);
      }
      if (menu == nullptr || !IsWindowVisible(menu)) shown = nullptr;
      std::this_thread::sleep_for(10ms);
    }
  }
  int downs_;
  std::atomic<int> seen_{0};
  std::jthread thread_;
};

TEST_F(WinTrayTest, TheContextMenuOpensOnTheMenuEventAndReportsTheChosenItem) {
  ASSERT_EQ(create(), std::nullopt);
  {
    MenuPicker picker(1);  // the first entry: "open"
    // The menu is modal: the message returns once it closed.
    send_event(tray_.window(), WM_CONTEXTMENU);
    EXPECT_EQ(picker.menus_seen(), 1);
    EXPECT_THAT(items_, ElementsAre("open"));
    // A left click reports and opens nothing; a menu it opened would have been counted.
    send_event(tray_.window(), NIN_SELECT);
    EXPECT_EQ(picker.menus_seen(), 1);
    EXPECT_THAT(clicks_, ElementsAre(TrayClick::Left));
  }
  {
    MenuPicker picker(0);  // closed without a choice
    send_event(tray_.window(), WM_CONTEXTMENU);
    EXPECT_EQ(picker.menus_seen(), 1);
    EXPECT_THAT(items_, ElementsAre("open"));
  }
}

// A record that changes outside the program (the system's start-at-sign-in switch) shows as it
// is when the menu opens: the menu is built from its source right then.
TEST_F(WinTrayTest, AMenuWithASourceIsBuiltWhenItOpens) {
  ASSERT_EQ(create(), std::nullopt);
  EXPECT_FALSE(tray_.refresh_on_open("other", [] { return std::vector<MenuItem>{}; }));
  int asked = 0;
  ASSERT_TRUE(tray_.refresh_on_open("main", [&] {
    ++asked;
    MenuItem autostart = item("autostart", "Start at sign-in", MenuItemKind::Check);
    autostart.checked = asked % 2 == 1;
    return std::vector<MenuItem>{autostart, item("quit", "Quit")};
  }));
  EXPECT_EQ(asked, 0);
  for (const bool checked : {true, false}) {
    MenuPicker picker(1);  // the first entry of the menu as the source gives it
    send_event(tray_.window(), WM_CONTEXTMENU);
    EXPECT_EQ(picker.menus_seen(), 1);
    const auto entries = entries_of(tray_.menu("main"));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, L"Start at sign-in");
    EXPECT_EQ((entries[0].state & MFS_CHECKED) != 0, checked);
  }
  EXPECT_EQ(asked, 2);
  EXPECT_THAT(items_, ElementsAre("autostart", "autostart"));
}

TEST_F(WinTrayTest, ARestartedTaskbarGetsTheIconAgain) {
  ASSERT_EQ(create(), std::nullopt);
  if (tray_.protocol().empty() || !icon_known(tray_.window(), 1))
    GTEST_SKIP() << "no notification area here that keeps icons (protocol '" << tray_.protocol()
                 << "')";
  // As Explorer forgets its icons when it ends.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray_.window();
  data.uID = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(icon_known(tray_.window(), 1));
  // Broadcast, as Explorer does: only top-level windows hear it.
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0,
                      SMTO_ABORTIFHUNG, 2000, nullptr);
  EXPECT_TRUE(wintest::wait_until([&] { return icon_known(tray_.window(), 1); }));
}

TEST(WinTray, ProtocolFollowsTheTaskbarsWindow) {
  WinTray tray(LoadIconW(nullptr, IDI_APPLICATION));
  if (FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr) {
    EXPECT_EQ(tray.protocol(), "Shell_NotifyIcon");
    GTEST_SKIP() << "a taskbar runs here: the case without one cannot be made";
  }
  EXPECT_EQ(tray.protocol(), "");
  // A window of the taskbar's class stands in for Explorer's.
  WNDCLASSW c{};
  c.lpfnWndProc = DefWindowProcW;
  c.hInstance = GetModuleHandleW(nullptr);
  c.lpszClassName = L"Shell_TrayWnd";
  RegisterClassW(&c);
  HWND taskbar = CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(taskbar, nullptr);
  EXPECT_EQ(tray.protocol(), "Shell_NotifyIcon");
  DestroyWindow(taskbar);
  EXPECT_EQ(tray.protocol(), "");
}

TEST(WinTray, WithoutAnIconNothingIsCreated) {
  WinTray tray(nullptr);
  EXPECT_EQ(tray.create("main", "TALVEN", {}, {}, {}), "the program has no icon");
  EXPECT_FALSE(tray.set_menu("main", {}));
}

TEST(WinTray, TheTooltipIsCutToItsFieldNeverWithinACharacter) {
  const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  struct Case {
    std::string text;
    std::wstring expected;
  };
  const Case cases[] = {
      {"TALVEN", L"TALVEN"},
      {std::string(127, 'a'), std::wstring(127, L'a')},
      {std::string(200, 'a'), std::wstring(127, L'a')},
      {std::string(125, 'a') + pair, std::wstring(125, L'a') + L"\xD83D\xDE00"},
      {std::string(126, 'a') + pair, std::wstring(126, L'a')},
      {std::string("TAL\0VEN", 7), L"TAL"},
      {"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(tooltip_text(c.text), c.expected);
  }
}

}  // namespace
}  // namespace talven::windows
