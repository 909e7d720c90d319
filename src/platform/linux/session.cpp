#include "platform/linux/session.h"

namespace talven::linux_platform {

namespace {
bool set(const std::optional<std::string>& value) { return value && !value->empty(); }
}  // namespace

SessionChoice choose_session(const EnvLookup& env) {
  SessionChoice choice;
  const auto wayland_display = env("WAYLAND_DISPLAY");
  const auto session_type = env("XDG_SESSION_TYPE");
  const auto display = env("DISPLAY");
  // The session type the login manager set is the surer sign: a Wayland compositor nested in an
  // X11 session sets WAYLAND_DISPLAY for its own clients only.
  const bool wayland = session_type && !session_type->empty()
                           ? *session_type == "wayland"
                           : set(wayland_display);
  if (!wayland) {
    choice.kind = set(display) ? SessionKind::X11 : SessionKind::Other;
    choice.log_line = set(display) ? "desktop session: x11 (display " + *display + ")"
                                   : "desktop session: unknown (no DISPLAY)";
    return choice;
  }
  choice.kind = SessionKind::Wayland;
  if (!set(display)) {
    choice.error =
        "this Wayland session offers no XWayland (DISPLAY is not set); TALVEN shows its windows "
        "through XWayland: turn XWayland on in the desktop's settings, or log in to an X11 "
        "session";
    choice.log_line = "desktop session: wayland, without XWayland";
    return choice;
  }
  // Qt's own Wayland platform would give window ids that are not X window ids, and a Wayland
  // client can neither keep itself on top nor let clicks pass through; XWayland can.
  choice.qt_platform = "xcb";
  choice.log_line = "desktop session: wayland (" +
                    (set(wayland_display) ? *wayland_display : std::string("no WAYLAND_DISPLAY")) +
                    "); windows through XWayland on " + *display +
                    "; screen pictures and shortcuts through the desktop portals";
  return choice;
}

}  // namespace talven::linux_platform
