#pragma once
#include <cstdint>

namespace talven {

// A rectangle of the desktop in physical pixels.
struct Rect {
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  Rect bounds;     // physical pixels
  Rect work_area;  // without task bars and panels
  double scale = 1.0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

}  // namespace talven
