#include "platform/windows/win_native_window.h"

#include <windows.h>
// After windows.h, which it needs.
#include <dwmapi.h>

namespace talven::windows {

namespace {

// Not in the headers of every SDK that builds this; the value is fixed since Windows 10 20H1.
constexpr DWORD kUseImmersiveDarkMode = 20;
// Marks a window that was made layered only for input passthrough, so that turning passthrough
// off takes the layered style away again and leaves a toolkit's own layering alone.
constexpr const wchar_t* kLayeredForPassthrough = L"talven.layered-for-passthrough";

HWND as_window(NativeHandle handle) { return reinterpret_cast<HWND>(handle); }

// Replaces the extended style; whether the window has it now. SetWindowLongPtrW answers 0 both
// for a failure and for a previous style of 0, which only the last error tells apart.
bool set_ex_style(HWND window, LONG_PTR style) {
  SetLastError(0);
  if (SetWindowLongPtrW(window, GWL_EXSTYLE, style) == 0 && GetLastError() != 0) return false;
  // Cached frame data is only refreshed by this.
  SetWindowPos(window, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE |
                   SWP_NOOWNERZORDER);
  return GetWindowLongPtrW(window, GWL_EXSTYLE) == style;
}

}  // namespace

bool WinNativeWindows::set_dark_theme(NativeHandle window, bool dark) {
  const BOOL value = dark ? TRUE : FALSE;
  return SUCCEEDED(
      DwmSetWindowAttribute(as_window(window), kUseImmersiveDarkMode, &value, sizeof value));
}

bool WinNativeWindows::set_capture_excluded(NativeHandle window, bool excluded) {
  return SetWindowDisplayAffinity(as_window(window),
                                  excluded ? WDA_EXCLUDEFROMCAPTURE : WDA_NONE) != 0;
}

bool WinNativeWindows::set_on_all_workspaces(NativeHandle) { return false; }

bool WinNativeWindows::set_skip_taskbar(NativeHandle handle) {
  HWND window = as_window(handle);
  if (!IsWindow(window)) return false;
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_EXSTYLE);
  const LONG_PTR wanted = (style | WS_EX_TOOLWINDOW) & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW);
  const bool shown = IsWindowVisible(window) != 0;
  if (shown) ShowWindow(window, SW_HIDE);
  const bool ok = set_ex_style(window, wanted);
  if (shown) ShowWindow(window, SW_SHOWNA);
  return ok;
}

bool WinNativeWindows::set_input_passthrough(NativeHandle handle, bool on) {
  HWND window = as_window(handle);
  if (!IsWindow(window)) return false;
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_EXSTYLE);
  if (on) {
    const bool was_layered = (style & WS_EX_LAYERED) != 0;
    if (!set_ex_style(window, style | WS_EX_LAYERED | WS_EX_TRANSPARENT)) return false;
    if (!was_layered) {
      // A layered window shows nothing until it is given its alpha.
      SetLayeredWindowAttributes(window, 0, 255, LWA_ALPHA);
      SetPropW(window, kLayeredForPassthrough, reinterpret_cast<HANDLE>(1));
    }
    return true;
  }
  LONG_PTR wanted = style & ~static_cast<LONG_PTR>(WS_EX_TRANSPARENT);
  if (RemovePropW(window, kLayeredForPassthrough) != nullptr)
    wanted &= ~static_cast<LONG_PTR>(WS_EX_LAYERED);
  return set_ex_style(window, wanted);
}

}  // namespace talven::windows
