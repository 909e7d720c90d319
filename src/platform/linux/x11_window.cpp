#include "platform/linux/x11_window.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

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

bool X11Windows::set_input_passthrough(NativeHandle window, bool on) {
  Connection conn;
  if (!conn.ok()) return false;
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(conn.c, &xcb_shape_id);
  if (shape == nullptr || !shape->present) return false;
  bool ok = true;
  auto w = static_cast<xcb_window_t>(window);
  // The window, then its ancestors up to (not including) the root: the frames.
  for (int depth = 0; depth < 8; ++depth) {
    const auto cookie = on ? xcb_shape_rectangles_checked(conn.c, XCB_SHAPE_SO_SET,
                                                          XCB_SHAPE_SK_INPUT,
                                                          XCB_CLIP_ORDERING_UNSORTED, w, 0, 0, 0,
                                                          nullptr)
                           : xcb_shape_mask_checked(conn.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                                    w, 0, 0, XCB_PIXMAP_NONE);
    ok = checked(conn.c, cookie) && ok;
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, w), nullptr), &std::free);
    if (!tree || tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) break;
    w = tree->parent;
  }
  return ok;
}

}  // namespace talven::linux_platform
