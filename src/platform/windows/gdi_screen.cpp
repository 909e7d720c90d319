#include "platform/windows/gdi_screen.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellscalingapi.h>

#include <algorithm>
#include <cmath>

#include "platform/windows/wide.h"

namespace talven::windows {

namespace {

constexpr const char* kNoScreen = "no screen found";
// GDI refuses larger bitmaps long before this; it keeps the byte count far from overflow.
constexpr std::int32_t kMaxSide = 32767;

// The system's description of the last failure; GDI calls do not always set one, and then
// the call's name says at least what failed.
std::string failure(const char* call) {
  const DWORD code = GetLastError();
  return code != 0 ? system_message(code) : std::string(call) + " failed";
}

BOOL CALLBACK collect(HMONITOR monitor, HDC, LPRECT, LPARAM list) {
  reinterpret_cast<std::vector<HMONITOR>*>(list)->push_back(monitor);
  return TRUE;
}

// One monitor as far as it could be read: a monitor whose information cannot be read is not
// primary, and one without a readable display mode has no rectangle, only the failure.
struct Reading {
  std::optional<Monitor> monitor;
  bool primary = false;
  std::string error;
};

// `inner`, a rectangle of the monitor's logical space `outer`, in the physical space `bounds`.
Rect to_physical(const RECT& inner, const RECT& outer, const Rect& bounds) {
  const double sx = outer.right > outer.left
                        ? static_cast<double>(bounds.width) / (outer.right - outer.left)
                        : 1.0;
  const double sy = outer.bottom > outer.top
                        ? static_cast<double>(bounds.height) / (outer.bottom - outer.top)
                        : 1.0;
  const auto x = static_cast<std::int32_t>(std::lround((inner.left - outer.left) * sx));
  const auto y = static_cast<std::int32_t>(std::lround((inner.top - outer.top) * sy));
  const auto right = static_cast<std::int32_t>(std::lround((inner.right - outer.left) * sx));
  const auto bottom = static_cast<std::int32_t>(std::lround((inner.bottom - outer.top) * sy));
  return {bounds.x + x, bounds.y + y, right - x, bottom - y};
}

Reading read_monitor(HMONITOR handle) {
  Reading reading;
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(handle, &info)) {
    reading.error = failure("GetMonitorInfoW");
    return reading;
  }
  reading.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  if (!EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode)) {
    reading.error = failure("EnumDisplaySettingsW");
    return reading;
  }
  Monitor m;
  m.bounds = {mode.dmPosition.x, mode.dmPosition.y, static_cast<std::int32_t>(mode.dmPelsWidth),
              static_cast<std::int32_t>(mode.dmPelsHeight)};
  m.work_area = to_physical(info.rcWork, info.rcMonitor, m.bounds);
  UINT dpi_x = 0, dpi_y = 0;
  if (GetDpiForMonitor(handle, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y) == S_OK && dpi_x > 0)
    m.scale = dpi_x / 96.0;
  m.primary = reading.primary;
  reading.monitor = m;
  return reading;
}

// A device context of a window, released with it.
class WindowDc {
 public:
  explicit WindowDc(HWND window) : window_(window), dc_(GetWindowDC(window)) {}
  ~WindowDc() {
    if (dc_ != nullptr) ReleaseDC(window_, dc_);
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HWND window_;
  HDC dc_;
};

class MemoryDc {
 public:
  explicit MemoryDc(HDC like) : dc_(CreateCompatibleDC(like)) {}
  ~MemoryDc() {
    if (dc_ != nullptr) DeleteDC(dc_);
  }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

class Bitmap {
 public:
  Bitmap(HDC like, int width, int height) : bitmap_(CreateCompatibleBitmap(like, width, height)) {}
  ~Bitmap() {
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
  }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  HBITMAP get() const { return bitmap_; }

 private:
  HBITMAP bitmap_;
};

// Keeps a bitmap selected into a memory context until it is put back: a bitmap may be neither
// read with GetDIBits nor deleted while it is selected.
class Selection {
 public:
  Selection(HDC dc, HBITMAP bitmap) : dc_(dc), previous_(SelectObject(dc, bitmap)) {}
  ~Selection() { put_back(); }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  bool ok() const { return previous_ != nullptr && previous_ != HGDI_ERROR; }
  void put_back() {
    if (ok()) SelectObject(dc_, previous_);
    previous_ = nullptr;
  }

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

bool overlaps(const Rect& a, const Rect& b) {
  const auto end = [](std::int32_t start, std::int32_t size) { return std::int64_t{start} + size; };
  return a.x < end(b.x, b.width) && b.x < end(a.x, a.width) && a.y < end(b.y, b.height) &&
         b.y < end(a.y, a.height);
}

bool on_some_monitor(const Rect& area) {
  std::vector<HMONITOR> handles;
  EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&handles));
  return std::any_of(handles.begin(), handles.end(), [&](HMONITOR handle) {
    const Reading r = read_monitor(handle);
    return r.monitor && overlaps(area, r.monitor->bounds);
  });
}

}  // namespace

std::optional<std::vector<Monitor>> GdiScreens::monitors(std::string& error) {
  std::vector<HMONITOR> handles;
  SetLastError(0);
  if (!EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&handles))) {
    error = failure("EnumDisplayMonitors");
    return std::nullopt;
  }
  std::vector<Reading> readings;
  readings.reserve(handles.size());
  for (HMONITOR handle : handles) readings.push_back(read_monitor(handle));
  // The picture is taken of the first primary monitor, else of the first one. When that very
  // monitor cannot be read, the failure is the answer; any other unreadable one is left out.
  if (!readings.empty()) {
    const auto primary =
        std::find_if(readings.begin(), readings.end(), [](const Reading& r) { return r.primary; });
    const Reading& chosen = primary != readings.end() ? *primary : readings.front();
    if (!chosen.monitor) {
      error = chosen.error;
      return std::nullopt;
    }
  }
  std::vector<Monitor> list;
  for (const Reading& r : readings)
    if (r.monitor) list.push_back(*r.monitor);
  return list;
}

std::optional<Image> GdiScreens::grab(const Rect& area, std::string& error) {
  if (area.width <= 0 || area.height <= 0 || area.width > kMaxSide || area.height > kMaxSide) {
    error = kNoScreen;
    return std::nullopt;
  }
  // BitBlt copies black from outside the desktop without complaint; an area off every monitor
  // is a caller's mistake, not a picture. The monitors' own rectangles are the measure, in the
  // same physical pixels as the area.
  if (!on_some_monitor(area)) {
    error = kNoScreen;
    return std::nullopt;
  }

  HWND desktop = GetDesktopWindow();
  const WindowDc screen(desktop);
  if (screen.get() == nullptr) {
    error = failure("GetWindowDC");
    return std::nullopt;
  }
  const MemoryDc memory(screen.get());
  if (memory.get() == nullptr) {
    error = failure("CreateCompatibleDC");
    return std::nullopt;
  }
  const Bitmap bitmap(screen.get(), area.width, area.height);
  if (bitmap.get() == nullptr) {
    error = failure("CreateCompatibleBitmap");
    return std::nullopt;
  }
  Selection selection(memory.get(), bitmap.get());
  if (!selection.ok()) {
    error = failure("SelectObject");
    return std::nullopt;
  }
  SetLastError(0);
  if (!BitBlt(memory.get(), 0, 0, area.width, area.height, screen.get(), area.x, area.y, SRCCOPY)) {
    error = failure("BitBlt");
    return std::nullopt;
  }
  selection.put_back();

  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  format.bmiHeader.biWidth = area.width;
  format.bmiHeader.biHeight = -area.height;  // rows top to bottom
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  format.bmiHeader.biSizeImage =
      static_cast<DWORD>(area.width) * static_cast<DWORD>(area.height) * 4;
  Image image{static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height), {}};
  image.bgrx.resize(static_cast<std::size_t>(format.bmiHeader.biSizeImage));
  const int rows = GetDIBits(memory.get(), bitmap.get(), 0, static_cast<UINT>(area.height),
                             image.bgrx.data(), &format, DIB_RGB_COLORS);
  if (rows != area.height) {
    error = "Get RGBA data failed";
    return std::nullopt;
  }
  return image;
}

}  // namespace talven::windows
