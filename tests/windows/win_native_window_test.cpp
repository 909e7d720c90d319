#include "platform/windows/win_native_window.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <dwmapi.h>

#include <fstream>
#include <iterator>

#include "platform/windows/wide.h"
#include "test_support.h"

namespace talven::windows {
namespace {

using wintest::SolidWindow;
using wintest::wait_until;

NativeHandle handle_of(const SolidWindow& w) { return reinterpret_cast<NativeHandle>(w.handle()); }
LONG_PTR ex_style(const SolidWindow& w) { return GetWindowLongPtrW(w.handle(), GWL_EXSTYLE); }

TEST(WinNativeWindows, CaptureExclusionSetsTheDisplayAffinity) {
  SolidWindow window(L"talven affinity", {10, 10, 110, 110}, RGB(9, 9, 9));
  ASSERT_NE(window.handle(), nullptr);
  WinNativeWindows windows;
  SetLastError(0);
  if (!windows.set_capture_excluded(handle_of(window), true)) {
    const DWORD code = GetLastError();
    GTEST_SKIP() << "SetWindowDisplayAffinity(WDA_EXCLUDEFROMCAPTURE) returned 0 with last error "
                 << code << " (" << system_message(code) << "); wine 8 refuses it this way";
  }
  DWORD affinity = 0;
  ASSERT_TRUE(GetWindowDisplayAffinity(window.handle(), &affinity));
  EXPECT_EQ(affinity, 0x11u);
  EXPECT_TRUE(windows.set_capture_excluded(handle_of(window), false));
  ASSERT_TRUE(GetWindowDisplayAffinity(window.handle(), &affinity));
  EXPECT_EQ(affinity, 0u);
}

TEST(WinNativeWindows, DarkThemeIsAskedOfTheWindowManager) {
  SolidWindow window(L"talven theme", {10, 10, 110, 110}, RGB(9, 9, 9), 0, WS_OVERLAPPEDWINDOW);
  ASSERT_NE(window.handle(), nullptr);
  WinNativeWindows windows;
  if (!windows.set_dark_theme(handle_of(window), true)) {
    const BOOL value = TRUE;
    GTEST_SKIP() << "DwmSetWindowAttribute(DWMWA_USE_IMMERSIVE_DARK_MODE) gave 0x" << std::hex
                 << static_cast<unsigned long>(
                        DwmSetWindowAttribute(window.handle(), 20, &value, sizeof value))
                 << " on this system";
  }
  for (const bool dark : {true, false}) {
    EXPECT_TRUE(windows.set_dark_theme(handle_of(window), dark));
    // Newer systems read the attribute back; older ones do not, and wine's call is a stub that
    // answers S_OK for any handle, so there only the call itself is seen.
    BOOL now = !dark;
    if (SUCCEEDED(DwmGetWindowAttribute(window.handle(), 20, &now, sizeof now))) {
      EXPECT_EQ(now != 0, dark);
    }
  }
}

TEST(WinNativeWindows, AllWorkspacesIsHonestlyRefused) {
  SolidWindow window(L"talven workspaces", {10, 10, 110, 110}, RGB(9, 9, 9));
  EXPECT_FALSE(WinNativeWindows().set_on_all_workspaces(handle_of(window)));
}

// The X window's _NET_WM_STATE as xprop prints it; wine names its X windows after the title.
std::string net_wm_state(const std::wstring& title) {
  const std::string path = "/tmp/talven-wintest-state-" + std::to_string(GetCurrentProcessId());
  const std::wstring wide_path(path.begin(), path.end());
  if (wintest::run_shell(L"/usr/bin/xprop -id $(/usr/bin/xdotool search --name '^" + title +
                         L"$' | head -n 1) _NET_WM_STATE > " + wide_path) != 0)
    return {};
  const std::string windows_path = "Z:" + path;
  std::ifstream in(windows_path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  DeleteFileA(windows_path.c_str());
  return text;
}

TEST(WinNativeWindows, SkipTaskbarMakesAToolWindowShownOrNot) {
  struct Case {
    const wchar_t* title;
    bool shown;
  };
  for (const Case c : {Case{L"talven-skip-shown", true}, Case{L"talven-skip-hidden", false}}) {
    SCOPED_TRACE(to_utf8(c.title));
    SolidWindow window(c.title, {10, 10, 210, 110}, RGB(9, 9, 9), WS_EX_APPWINDOW,
                       WS_OVERLAPPEDWINDOW, c.shown);
    ASSERT_NE(window.handle(), nullptr);
    wintest::pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(WinNativeWindows().set_skip_taskbar(handle_of(window)));
    EXPECT_EQ(ex_style(window) & (WS_EX_TOOLWINDOW | WS_EX_APPWINDOW), WS_EX_TOOLWINDOW);
    EXPECT_EQ(IsWindowVisible(window.handle()) != 0, c.shown);
    if (!c.shown) ShowWindow(window.handle(), SW_SHOWNA);
    // What the window manager's task bar goes by.
    std::string state;
    EXPECT_TRUE(wait_until([&] {
      state = net_wm_state(c.title);
      return state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
    })) << state;
  }
  EXPECT_FALSE(WinNativeWindows().set_skip_taskbar(0));
}

TEST(WinNativeWindows, InputPassthroughStylesKeepAToolkitsLayering) {
  struct Case {
    const char* name;
    bool layered_before;
    BYTE alpha_before;
  };
  const Case cases[] = {{"plain window", false, 255}, {"layered at alpha 128", true, 128}};
  WinNativeWindows windows;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SolidWindow window(L"talven passthrough", {10, 10, 110, 110}, RGB(9, 9, 9),
                       c.layered_before ? WS_EX_LAYERED : 0);
    ASSERT_NE(window.handle(), nullptr);
    if (c.layered_before) SetLayeredWindowAttributes(window.handle(), 0, c.alpha_before, LWA_ALPHA);

    ASSERT_TRUE(windows.set_input_passthrough(handle_of(window), true));
    EXPECT_EQ(ex_style(window) & (WS_EX_LAYERED | WS_EX_TRANSPARENT),
              WS_EX_LAYERED | WS_EX_TRANSPARENT);
    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(window.handle(), nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, c.alpha_before);
    // Asked twice, it stays on.
    EXPECT_TRUE(windows.set_input_passthrough(handle_of(window), true));

    ASSERT_TRUE(windows.set_input_passthrough(handle_of(window), false));
    EXPECT_EQ(ex_style(window) & WS_EX_TRANSPARENT, 0);
    EXPECT_EQ((ex_style(window) & WS_EX_LAYERED) != 0, c.layered_before);
    if (c.layered_before) {
      ASSERT_TRUE(GetLayeredWindowAttributes(window.handle(), nullptr, &alpha, &flags));
      EXPECT_EQ(alpha, c.alpha_before);
    }
  }
  EXPECT_FALSE(windows.set_input_passthrough(0, true));
  EXPECT_FALSE(windows.set_input_passthrough(0, false));
}

TEST(WinNativeWindows, ClicksPassThroughToTheWindowBeneath) {
  SolidWindow below(L"talven below", {300, 300, 500, 500}, RGB(200, 0, 0));
  SolidWindow above(L"talven above", {350, 350, 450, 450}, RGB(0, 0, 200));
  ASSERT_NE(below.handle(), nullptr);
  ASSERT_NE(above.handle(), nullptr);
  SetWindowPos(above.handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  wintest::pump_for(std::chrono::milliseconds(300));
  const POINT centre{400, 400};
  ASSERT_EQ(WindowFromPoint(centre), above.handle());
  WinNativeWindows windows;
  const auto click = [] {
    return wintest::run_shell(L"/usr/bin/xdotool mousemove 400 400 click 1") == 0;
  };

  ASSERT_TRUE(windows.set_input_passthrough(handle_of(above), true));
  wintest::pump_for(std::chrono::milliseconds(200));
  const HWND hit = WindowFromPoint(centre);
  if (hit == above.handle())
    GTEST_SKIP() << "wine's WindowFromPoint still finds a layered WS_EX_TRANSPARENT window";
  EXPECT_EQ(hit, below.handle());
  ASSERT_TRUE(click());
  EXPECT_TRUE(wait_until([&] { return below.clicks() == 1; })) << "the click did not pass";
  EXPECT_EQ(above.clicks(), 0);

  ASSERT_TRUE(windows.set_input_passthrough(handle_of(above), false));
  EXPECT_TRUE(wait_until([&] { return WindowFromPoint(centre) == above.handle(); }));
  ASSERT_TRUE(click());
  EXPECT_TRUE(wait_until([&] { return above.clicks() == 1; })) << "input did not come back";
  EXPECT_EQ(below.clicks(), 1);
}

}  // namespace
}  // namespace talven::windows
