#include "platform/linux/x11_window.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talven::linux_platform {

namespace {

struct Connection {
  Connection() : c(xcb_connect(nullptr, nullptr)) {}
  ~Connection() { xcb_disconnect(c); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return xcb_connection_has_error(c) == 0; }
  xcb_connection_t* c;
};

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

bool checked(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  const bool ok = error == nullptr;
  std::free(error);
  return ok;
}

}  // namespace

bool X11Windows::set_dark_theme(NativeHandle window, bool dark) {
  Connection conn;
  if (!conn.ok()) return false;
  const xcb_atom_t property = intern(conn.c, "_GTK_THEME_VARIANT");
  const xcb_atom_t utf8 = intern(conn.c, "UTF8_STRING");
  if (property == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return false;
  const char* value = dark ? "dark" : "light";
  return checked(conn.c, xcb_change_property_checked(
                             conn.c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window),
                             property, utf8, 8, static_cast<std::uint32_t>(std::strlen(value)),
                             value));
}

bool X11Windows::set_capture_excluded(NativeHandle, bool) { return false; }

bool X11Windows::compositing() const {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  bool owned = false;
  if (xcb_connection_has_error(c) == 0) {
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    const xcb_atom_t selection = intern(c, name.c_str());
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr),
        &std::free);
    owned = selection != XCB_ATOM_NONE && owner && owner->owner != XCB_WINDOW_NONE;
  }
  xcb_disconnect(c);
  return owned;
}

namespace {
bool send_to_manager(xcb_connection_t* c, xcb_window_t window, xcb_atom_t type,
                     std::array<std::uint32_t, 5> data) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (screen == nullptr) return false;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  for (std::size_t i = 0; i < data.size(); ++i) event.data.data32[i] = data[i];
  return checked(c, xcb_send_event_checked(
                        c, 0, screen->root,
                        XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                        reinterpret_cast<const char*>(&event)));
}
}  // namespace

bool X11Windows::set_skip_taskbar(NativeHandle window) {
  Connection conn;
  if (!conn.ok()) return false;
  const xcb_atom_t state = intern(conn.c, "_NET_WM_STATE");
  const xcb_atom_t taskbar = intern(conn.c, "_NET_WM_STATE_SKIP_TASKBAR");
  const xcb_atom_t pager = intern(conn.c, "_NET_WM_STATE_SKIP_PAGER");
  if (state == XCB_ATOM_NONE || taskbar == XCB_ATOM_NONE || pager == XCB_ATOM_NONE) return false;
  const auto w = static_cast<xcb_window_t>(window);
  const std::uint32_t atoms[] = {taskbar, pager};
  bool ok = checked(conn.c, xcb_change_property_checked(conn.c, XCB_PROP_MODE_APPEND, w, state,
                                                        XCB_ATOM_ATOM, 32, 2, atoms));
  constexpr std::uint32_t kAdd = 1;
  ok = send_to_manager(conn.c, w, state, {kAdd, taskbar, pager, 1, 0}) && ok;
  return ok;
}

bool X11Windows::set_on_all_workspaces(NativeHandle window) {
  Connection conn;
  if (!conn.ok()) return false;
  const xcb_atom_t desktop = intern(conn.c, "_NET_WM_DESKTOP");
  if (desktop == XCB_ATOM_NONE) return false;
  const std::uint32_t all = 0xFFFFFFFF;
  // The property for a window not yet mapped, the client message for one the manager already has.
  bool ok = checked(conn.c, xcb_change_property_checked(conn.c, XCB_PROP_MODE_REPLACE,
                                                        static_cast<xcb_window_t>(window), desktop,
                                                        XCB_ATOM_CARDINAL, 32, 1, &all));
  // 1: asked by a normal application.
  return send_to_manager(conn.c, static_cast<xcb_window_t>(window), desktop, {all, 1, 0, 0, 0}) && ok;
}

namespace {

using Rects = std::vector<xcb_rectangle_t>;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The windows listed in the root's _NET_VIRTUAL_ROOTS: a manager with virtual roots puts frames
// in them, and they cover the whole screen.
std::vector<xcb_window_t> virtual_roots(xcb_connection_t* c, xcb_window_t root) {
  const xcb_atom_t atom = intern(c, "_NET_VIRTUAL_ROOTS");
  if (atom == XCB_ATOM_NONE) return {};
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(
          c, xcb_get_property(c, 0, root, atom, XCB_ATOM_WINDOW, 0, 1024), nullptr),
      &std::free);
  if (!reply || reply->format != 32 || reply->type != XCB_ATOM_WINDOW) return {};
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  const int count = xcb_get_property_value_length(reply.get()) / 4;
  return {ids, ids + count};
}

// The top-level window that holds `window`: the window manager's frame around it (the ancestor
// that is a direct child of the root or of a virtual root), or the window itself when nothing
// reparented it. None when the window is gone.
std::optional<xcb_window_t> top_level_of(xcb_connection_t* c, xcb_window_t window) {
  std::optional<std::vector<xcb_window_t>> vroots;
  xcb_window_t w = window;
  // Reparenting managers nest a client two or three levels deep; the bound only stops a loop
  // through a hostile hierarchy.
  for (int depth = 0; depth < 16; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr),
                                       &std::free);
    if (!tree) return std::nullopt;
    if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) return w;
    if (!vroots) vroots = virtual_roots(c, tree->root);
    if (std::find(vroots->begin(), vroots->end(), tree->parent) != vroots->end()) return w;
    w = tree->parent;
  }
  return w;
}

// The input shape of `window` as the server has it, and whether that is just the default (the
// whole window with its border), so that it can be put back as "no shape" and keep following
// the window's size.
std::optional<X11Windows::SavedShape> input_shape_of(xcb_connection_t* c, xcb_window_t window) {
  Reply<xcb_shape_get_rectangles_reply_t> reply(
      xcb_shape_get_rectangles_reply(
          c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_INPUT), nullptr),
      &std::free);
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr), &std::free);
  if (!reply || !geometry) return std::nullopt;
  X11Windows::SavedShape saved;
  const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(reply.get());
  saved.rects.assign(rects, rects + xcb_shape_get_rectangles_rectangles_length(reply.get()));
  saved.ordering = reply->ordering;
  const int border = geometry->border_width;
  const xcb_rectangle_t whole{static_cast<std::int16_t>(-border), static_cast<std::int16_t>(-border),
                              static_cast<std::uint16_t>(geometry->width + 2 * border),
                              static_cast<std::uint16_t>(geometry->height + 2 * border)};
  saved.whole = saved.rects.size() == 1 && saved.rects[0].x == whole.x &&
                saved.rects[0].y == whole.y && saved.rects[0].width == whole.width &&
                saved.rects[0].height == whole.height;
  return saved;
}

bool restore_input_shape(xcb_connection_t* c, xcb_window_t window,
                         const X11Windows::SavedShape& saved) {
  if (saved.whole)
    return checked(c, xcb_shape_mask_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, window, 0,
                                             0, XCB_PIXMAP_NONE));
  return checked(c, xcb_shape_rectangles_checked(
                        c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, saved.ordering, window, 0, 0,
                        static_cast<std::uint32_t>(saved.rects.size()), saved.rects.data()));
}

}  // namespace

bool X11Windows::set_input_passthrough(NativeHandle window, bool on) {
  Connection conn;
  if (!conn.ok()) return false;
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(conn.c, &xcb_shape_id);
  if (shape == nullptr || !shape->present) return false;
  const auto client = static_cast<xcb_window_t>(window);

  if (!on) {
    // Put back exactly what was there, on the windows it was taken from: the frame may have
    // been replaced since, and a new frame's own shape is its manager's business.
    const auto it = saved_shapes_.find(client);
    if (it == saved_shapes_.end()) return true;
    bool ok = true;
    for (const auto& [w, saved] : it->second) ok = restore_input_shape(conn.c, w, saved) && ok;
    saved_shapes_.erase(it);
    return ok;
  }

  // The window and its frame only: the frame's input shape bounds everything inside it, and
  // windows above the frame (a virtual root, the desktop) belong to others.
  const auto top = top_level_of(conn.c, client);
  if (!top) return false;
  std::vector<xcb_window_t> targets{client};
  if (*top != client) targets.push_back(*top);
  auto& saved = saved_shapes_[client];
  bool ok = true;
  for (const xcb_window_t w : targets) {
    // Already through (switched on twice): what was saved the first time stays the original.
    const bool known = std::any_of(saved.begin(), saved.end(),
                                   [&](const auto& entry) { return entry.first == w; });
    if (!known) {
      auto shape_now = input_shape_of(conn.c, w);
      if (!shape_now) {
        ok = false;
        continue;
      }
      saved.emplace_back(w, std::move(*shape_now));
    }
    ok = checked(conn.c, xcb_shape_rectangles_checked(conn.c, XCB_SHAPE_SO_SET,
                                                      XCB_SHAPE_SK_INPUT,
                                                      XCB_CLIP_ORDERING_UNSORTED, w, 0, 0, 0,
                                                      nullptr)) &&
         ok;
  }
  return ok;
}

}  // namespace talven::linux_platform
