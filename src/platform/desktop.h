#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace talven {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// What a page asks permission for. Anything the logic does not name is Other and is denied.
enum class PagePermission { Microphone, ClipboardRead, Camera, Location, Notifications, Other };

// The rules a window's webview consults. All run on the UI thread.
struct WindowHooks {
  // A top-level navigation of the page (its target fully percent-encoded); false refuses it.
  std::function<bool(const std::string& target)> navigation;
  // A request to open a new window; it is always refused after this runs. `user_initiated`: the
  // person asked for it (a click or a key), not a script on its own.
  std::function<void(const std::string& target, bool user_initiated)> new_window;
  // A main-frame navigation was accepted and its new document committed (a navigation, a
  // reload, or an error page). A refused navigation commits nothing: the document stays.
  std::function<void(const std::string& url)> document_committed;
  // A main-frame load ended: `ok` when its document loaded, false when it failed. Windows that
  // must not show before their page has something on it show from here.
  std::function<void(bool ok)> loaded;
  // A permission request; true grants it without asking the person.
  std::function<bool(const std::string& origin_url, PagePermission kind)> permission;
  // The render process ended abnormally; `kind` is the platform's numeric failure kind.
  std::function<void(int kind)> process_failed;
  // The person or the system asks to close the window; false keeps it open.
  std::function<bool()> close_requested;
  // The window is gone.
  std::function<void()> destroyed;
  // The window moved or was resized; its outer bounds in physical pixels.
  std::function<void(const Rect& outer)> moved;
  std::function<void(const Rect& outer)> resized;
};

// How a window is built. One webview fills each window.
struct WindowOptions {
  std::string label;  // "main", "overlay", "prompt", "signin"
  std::string title;
  std::string url;    // first address
  int width = 800, height = 600;           // inner size, logical pixels
  int min_width = 0, min_height = 0;
  std::optional<std::pair<int, int>> position;  // physical pixels; none centres it
  bool frame = true;
  bool visible = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool resizable = true;
  bool focus = true;                // false: shown without taking the keyboard focus
  bool accepts_focus = true;        // false: never takes the keyboard focus (clicks still work)
  bool on_all_workspaces = false;
  bool capture_excluded = false;  // kept out of screen sharing
  Rgba background{255, 255, 255, 255};
  // Scripts run in the main frame only, at document creation, before the page's own scripts.
  std::vector<std::string> init_scripts;
  // Whether the web profile's user agent carries `user_agent_suffix`.
  std::string user_agent_suffix;
  WindowHooks hooks;
};

// Windows with one webview each, addressed by label. Thread: UI thread only (post from others).
// Operations on a label that has no window do nothing and report false or none.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Builds the window; an error text when it cannot be built.
  virtual std::optional<std::string> create_window(const WindowOptions& options) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  // The page's address, fully percent-encoded ("%20" stays "%20").
  virtual std::optional<std::string> current_url(const std::string& label) const = 0;
  virtual bool navigate(const std::string& label, const std::string& url) = 0;
  // Shows the window; a minimised one comes back (is_visible counts a minimised window as hidden).
  virtual bool show(const std::string& label) = 0;
  virtual bool hide(const std::string& label) = 0;
  virtual bool unminimize(const std::string& label) = 0;
  virtual bool minimize(const std::string& label) = 0;
  virtual bool toggle_maximize(const std::string& label) = 0;
  virtual bool focus(const std::string& label) = 0;
  virtual bool close(const std::string& label) = 0;
  virtual bool start_dragging(const std::string& label) = 0;
  virtual bool is_visible(const std::string& label) const = 0;
  virtual bool set_title(const std::string& label, const std::string& title) = 0;
  virtual bool set_dark_theme(const std::string& label, bool dark) = 0;
  // Whether windows can be kept out of screen sharing on this system at all (X11 has no way).
  // A fixed fact of the system: any thread may ask.
  virtual bool can_exclude_from_capture() const = 0;
  virtual bool set_capture_excluded(const std::string& label, bool excluded) = 0;
  // Whether see-through windows show what lies beneath them now (a compositing manager runs).
  virtual bool compositing() const = 0;
  // Ignore all pointer input: clicks reach whatever lies below the window.
  virtual bool set_click_through(const std::string& label, bool on) = 0;
  virtual bool set_always_on_top(const std::string& label, bool on) = 0;
  // Outer position and size (frame included) in physical pixels.
  virtual std::optional<Rect> outer_bounds(const std::string& label) const = 0;
  virtual bool set_outer_bounds(const std::string& label, const Rect& outer) = 0;
  // The monitors with their work areas and scale factors.
  virtual std::vector<Monitor> monitors() const = 0;
  virtual bool eval_script(const std::string& label, const std::string& script) = 0;
  // The webview's user agent as the pages see it.
  virtual std::optional<std::string> user_agent(const std::string& label) const = 0;
  virtual bool set_user_agent(const std::string& label, const std::string& user_agent) = 0;
};

}  // namespace talven
