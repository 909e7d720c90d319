#pragma once
#include "platform/window_list.h"

namespace talven::windows {

// Monitors from EnumDisplayMonitors with their current display modes, and pictures of the
// desktop copied with GDI. Each grab uses device contexts of its own, so grabs may run on several
// workers at once. The rectangles are physical pixels in virtual-screen coordinates, which is
// what the desktop's device context speaks in a process that is aware of per-monitor scaling.
class GdiScreens final : public Screens {
 public:
  std::optional<std::vector<Monitor>> monitors(std::string& error) override;
  // A copy of what other programs see on the screen (SRCCOPY without CAPTUREBLT, so windows
  // excluded from capture are left out). An area that is empty or does not lie on the desktop
  // gives "no screen found".
  std::optional<Image> grab(const Rect& area, std::string& error) override;
};

}  // namespace talven::windows
