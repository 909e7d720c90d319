#pragma once
#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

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
  bool can_exclude_from_capture() const override { return false; }
  bool set_capture_excluded(NativeHandle window, bool excluded) override;
  // _NET_WM_DESKTOP 0xFFFFFFFF, asked of the window manager with a client message as EWMH says.
  bool set_on_all_workspaces(NativeHandle window) override;
  // _NET_WM_STATE_SKIP_TASKBAR and _SKIP_PAGER: in the property for a window not yet mapped, and
  // asked of the window manager for one it already has.
  bool set_skip_taskbar(NativeHandle window) override;
  // An empty input shape on the window and on the window manager's frame around it (icewm keeps
  // one even around a frameless window, and it would still catch clicks). The frame is the
  // window's ancestor that is a direct child of the root or of a _NET_VIRTUAL_ROOTS window;
  // nothing above it is touched. Switching off puts back the shapes that were there.
  bool set_input_passthrough(NativeHandle window, bool on) override;
  // The _NET_WM_CM_S<screen> selection has an owner (the compositing manager's, by EWMH).
  bool compositing() const override;

  // An input shape as it was before click-through emptied it.
  struct SavedShape {
    std::vector<xcb_rectangle_t> rects;
    std::uint8_t ordering = 0;
    bool whole = true;  // the default shape: restored as "no shape", so it follows resizes
  };

 private:
  // Per client window, the windows whose shape click-through emptied, with what they had.
  std::map<xcb_window_t, std::vector<std::pair<xcb_window_t, SavedShape>>> saved_shapes_;
};

}  // namespace talven::linux_platform
