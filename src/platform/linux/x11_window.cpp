#include "platform/linux/x11_window.h"

#include <xcb/xcb.h>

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
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn.c)).data;
  if (screen != nullptr) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window);
    event.type = desktop;
    event.data.data32[0] = all;
    event.data.data32[1] = 1;  // from a normal application
    ok = checked(conn.c, xcb_send_event_checked(
                             conn.c, 0, screen->root,
                             XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                             reinterpret_cast<const char*>(&event))) && ok;
  }
  return ok;
}

}  // namespace talven::linux_platform
