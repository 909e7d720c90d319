#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace talven {

// One top-level window of any program, as the call detector sees it.
struct WindowEntry {
  std::string process_file;  // file name of the owning process's executable, e.g. "Zoom.exe"
  std::string title;
  bool visible = true;
};

// Thread: any; a snapshot per call.
class WindowList {
 public:
  virtual ~WindowList() = default;
  virtual std::vector<WindowEntry> enumerate() = 0;
};

// A picture of the screen as the system reads it: 32 bits per pixel, rows top to bottom with no
// padding, bytes blue, green, red and a fourth that means nothing.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgrx;
};

// Monitors and screen pictures. Thread: any worker; each call uses a connection of its own, so
// several may run at once; `grab` may take tens of milliseconds.
class Screens {
 public:
  virtual ~Screens() = default;
  // The monitors in the system's order with their rectangles in physical pixels, or none with
  // the system's description of the failure in `error`.
  virtual std::optional<std::vector<Monitor>> monitors(std::string& error) = 0;
  // The picture of a rectangle of the desktop (physical pixels), or none with `error` set.
  virtual std::optional<Image> grab(const Rect& area, std::string& error) = 0;
};

}  // namespace talven
