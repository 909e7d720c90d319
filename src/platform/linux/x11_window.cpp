#include "platform/linux/x11_window.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace talven::linux_platform {

namespace {
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}
}  // namespace

bool set_gtk_theme_variant(unsigned long window_id, bool dark) {
  // A connection of its own: this runs rarely and keeps the adapter independent of the toolkit.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_atom_t property = intern(c, "_GTK_THEME_VARIANT");
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  const char* value = dark ? "dark" : "light";
  bool ok = property != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE;
  if (ok) {
    const auto cookie = xcb_change_property_checked(
        c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window_id), property, utf8, 8,
        static_cast<std::uint32_t>(std::strlen(value)), value);
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    ok = error == nullptr;
    std::free(error);
  }
  xcb_disconnect(c);
  return ok;
}

}  // namespace talven::linux_platform
