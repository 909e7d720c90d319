#pragma once
#include <optional>
#include <string>

#include "platform/linux/linux_system.h"

namespace talven::linux_platform {

enum class SessionKind { X11, Wayland, Other };

// How the program meets the desktop session it was started in. The windows, their stacking,
// shapes and the overlay are X11 code, so in a Wayland session they go through XWayland (Qt's
// "xcb" platform); the screen picture and the global shortcuts then go through the desktop
// portals, since XWayland sees neither the screen nor the keys of Wayland clients.
struct SessionChoice {
  SessionKind kind = SessionKind::Other;
  // Set when the program cannot show windows in this session at all.
  std::optional<std::string> error;
  // The Qt platform to force, if any ("xcb").
  std::optional<std::string> qt_platform;
  // The log line that says which session this is and how the program runs in it.
  std::string log_line;
};

// From the environment: WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland make a Wayland session,
// whose XWayland server is the one DISPLAY names.
SessionChoice choose_session(const EnvLookup& env);

}  // namespace talven::linux_platform
