#pragma once
#include "platform/native_window.h"

namespace talven::linux_platform {

// Window properties on X11, through a connection of its own (this runs rarely and keeps the
// adapter independent of the toolkit).
class X11Windows final : public NativeWindows {
 public:
  // _GTK_THEME_VARIANT, which GTK-aware window managers and decorations follow.
  bool set_dark_theme(NativeHandle window, bool dark) override;
  // X11 has no way to keep a window out of a screen grab: every client may read the screen.
  // Reports false, and the window stays as it is.
  bool set_capture_excluded(NativeHandle window, bool excluded) override;
  // _NET_WM_DESKTOP 0xFFFFFFFF, asked of the window manager with a client message as EWMH says.
  bool set_on_all_workspaces(NativeHandle window) override;
  // _NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER: in the property for a window not yet mapped, and
  // asked of the window manager for one it already has.
  bool set_skip_taskbar(NativeHandle window) override;
  // An empty input shape on the window and on every ancestor below the root: a window manager
  // frame (icewm keeps one even around a frameless window) would otherwise still catch clicks.
  bool set_input_passthrough(NativeHandle window, bool on) override;
};

}  // namespace talven::linux_platform
