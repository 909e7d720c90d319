#pragma once
#include <cstdint>

// What only the operating system can do to a toolkit's top-level window, addressed by its native
// handle (an X11 window id, an HWND). One implementation per OS; the desktop adapter calls it.
namespace talven {

using NativeHandle = std::uintptr_t;

// Thread: UI. Each operation reports whether the system applied it; failures are not errors.
class NativeWindows {
 public:
  virtual ~NativeWindows() = default;
  // The title bar's dark or light variant.
  virtual bool set_dark_theme(NativeHandle window, bool dark) = 0;
  // Whether this system can keep a window out of screen capture at all. A fixed fact of the
  // system, so any thread may ask.
  virtual bool can_exclude_from_capture() const = 0;
  // Keeps the window out of screen capture and sharing, or lets it be captured again.
  virtual bool set_capture_excluded(NativeHandle window, bool excluded) = 0;
  // Shows the window on every workspace (virtual desktop).
  virtual bool set_on_all_workspaces(NativeHandle window) = 0;
  // Keeps the window out of the task bar (and the workspace pager).
  virtual bool set_skip_taskbar(NativeHandle window) = 0;
  // Whether a compositing manager runs now: without one, a see-through window draws on black.
  virtual bool compositing() const = 0;
  // Lets all pointer input pass through the window, including through any frame the window
  // manager put around it, or takes it back.
  virtual bool set_input_passthrough(NativeHandle window, bool on) = 0;
};

}  // namespace talven
