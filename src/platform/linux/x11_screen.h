#pragma once
#include "platform/window_list.h"

namespace talven::linux_platform {

// Monitors from RandR and pictures of the root window, over a connection of its own per call
// (grabs run on worker threads, possibly several at once). The pixels come through a shared
// memory segment when the server offers MIT-SHM on this machine, else in the request's reply.
class X11Screens final : public Screens {
 public:
  std::optional<std::vector<Monitor>> monitors(std::string& error) override;
  std::optional<Image> grab(const Rect& area, std::string& error) override;
};

}  // namespace talven::linux_platform
