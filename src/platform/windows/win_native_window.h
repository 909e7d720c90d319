#pragma once
#include "platform/native_window.h"

namespace talven::windows {

// What only Win32 can do to a toolkit's top-level window, addressed by its HWND.
class WinNativeWindows final : public NativeWindows {
 public:
  // DWMWA_USE_IMMERSIVE_DARK_MODE; systems before Windows 10 20H1 refuse it, and the title bar
  // stays as it is.
  bool set_dark_theme(NativeHandle window, bool dark) override;
  // SetWindowDisplayAffinity with WDA_EXCLUDEFROMCAPTURE or WDA_NONE. Systems before Windows 10
  // 2004 refuse WDA_EXCLUDEFROMCAPTURE; then the window stays capturable.
  bool set_capture_excluded(NativeHandle window, bool excluded) override;
  // The rare systems that refuse it are not told apart: the setting is reported as it is stored.
  bool can_exclude_from_capture() const override { return true; }
  // The desktop window manager composes every window since Windows 8.
  bool compositing() const override { return true; }
  // Windows offers no documented call that puts a window on every virtual desktop (only the
  // shell's private interfaces do). Reports false; the window stays on its desktop.
  bool set_on_all_workspaces(NativeHandle window) override;
  // A tool window without the application-window style has no task bar button. The task bar
  // reads the styles when a window is shown, so a window already visible is hidden and shown
  // again (without activating it) for the change to take.
  bool set_skip_taskbar(NativeHandle window) override;
  // WS_EX_TRANSPARENT on a layered window makes it transparent to every mouse message, frame
  // included. A window that was not layered is made layered fully opaque for it and loses the
  // layered style again when input comes back; one that was layered keeps its own alpha.
  bool set_input_passthrough(NativeHandle window, bool on) override;
};

}  // namespace talven::windows
