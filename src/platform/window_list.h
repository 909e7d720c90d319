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

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Monitors and screen pictures. Thread: any worker; `grab` may take tens of milliseconds.
class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::vector<Monitor> monitors() = 0;
  // The picture of a rectangle of the desktop, or an error text.
  virtual std::optional<Image> grab(const Rect& area, std::string& error) = 0;
};

}  // namespace talven
