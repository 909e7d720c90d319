// How the program meets a Wayland session: which session it is in, and the pure parts of the
// portal adapters (the screenshot's pixels and the part that shows one monitor, the shortcuts'
// names for the portal).
#include <png.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/linux/portal_screens.h"
#include "platform/linux/portal_shortcuts.h"
#include "platform/linux/session.h"

namespace talven::linux_platform {
namespace {

using testing::HasSubstr;

TEST(SessionChoice, WaylandGoesThroughXWaylandAndWithoutItCannotStart) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    SessionKind kind;
    bool error;
    std::optional<std::string> platform;
    std::string line_part;
  } cases[] = {
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, SessionKind::X11, false, std::nullopt,
       "x11"},
      {{{"DISPLAY", ":0"}}, SessionKind::X11, false, std::nullopt, "x11"},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}},
       SessionKind::Wayland, false, "xcb", "XWayland on :0"},
      // GNOME started from a login manager without XDG_SESSION_TYPE in the environment.
      {{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}}, SessionKind::Wayland, false, "xcb",
       "wayland (wayland-0)"},
      // A nested compositor in an X11 session: its WAYLAND_DISPLAY is not this session's.
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_SESSION_TYPE", "x11"}},
       SessionKind::X11, false, std::nullopt, "x11"},
      // A Wayland session with XWayland switched off.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}}, SessionKind::Wayland,
       true, std::nullopt, "without XWayland"},
      {{{"DISPLAY", ""}, {"XDG_SESSION_TYPE", "wayland"}}, SessionKind::Wayland, true,
       std::nullopt, "without XWayland"},
      {{}, SessionKind::Other, false, std::nullopt, "no DISPLAY"},
  };
  for (const auto& c : cases) {
    const SessionChoice choice = choose_session([&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    SCOPED_TRACE(c.line_part);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.error.has_value(), c.error);
    EXPECT_EQ(choice.qt_platform, c.platform);
    EXPECT_THAT(choice.log_line, HasSubstr(c.line_part));
    if (choice.error) {
      EXPECT_THAT(*choice.error, HasSubstr("XWayland"));
    }
  }
}

// A PNG of `width` x `height` whose pixel (x, y) has blue x, green y and red 7.
std::string png_of(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* p = &bgra[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_BGRA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, bgra.data(), 0, nullptr));
  std::string bytes(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, bgra.data(), 0, nullptr));
  bytes.resize(size);
  return bytes;
}

TEST(PortalScreenshot, ReadsThePngAndCutsTheMonitorItShows) {
  std::string error;
  const auto whole = image_from_png(png_of(200, 100), error);
  ASSERT_TRUE(whole) << error;
  ASSERT_EQ(whole->width, 200u);
  ASSERT_EQ(whole->height, 100u);

  struct Case {
    Rect desktop, area;
    std::uint32_t width, height;
    std::uint8_t first_blue, first_green;  // the cut's top-left pixel
  } cases[] = {
      // The whole desktop, one monitor.
      {{0, 0, 200, 100}, {0, 0, 200, 100}, 200, 100, 0, 0},
      // The right one of two monitors side by side.
      {{0, 0, 200, 100}, {120, 0, 80, 100}, 80, 100, 120, 0},
      // A layout that starts left of zero (a monitor placed to the left of the primary).
      {{-120, 0, 200, 100}, {0, 20, 80, 60}, 80, 60, 120, 20},
      // Outputs with a scale of 2: the picture has half the layout's pixels per unit.
      {{0, 0, 400, 200}, {200, 0, 200, 200}, 100, 100, 100, 0},
      // An area that reaches past the picture is cut at its edge.
      {{0, 0, 200, 100}, {150, 50, 100, 100}, 50, 50, 150, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.area.x << "," << c.area.y);
    const auto part = cut_area(*whole, c.desktop, c.area, error);
    ASSERT_TRUE(part) << error;
    EXPECT_EQ(part->width, c.width);
    EXPECT_EQ(part->height, c.height);
    ASSERT_EQ(part->bgrx.size(), std::size_t{c.width} * c.height * 4);
    EXPECT_EQ(part->bgrx[0], c.first_blue);
    EXPECT_EQ(part->bgrx[1], c.first_green);
    EXPECT_EQ(part->bgrx[2], 7);
    // The last pixel of the first row is the cut's right edge, not the picture's.
    EXPECT_EQ(part->bgrx[(c.width - 1) * 4], c.first_blue + c.width - 1);
  }
}

TEST(PortalScreenshot, RefusesWhatIsNotAPictureOfTheScreen) {
  std::string error;
  const std::string good = png_of(4, 4);
  for (const std::string& bytes :
       {std::string(), std::string("GIF89a"), good.substr(0, 20), good.substr(0, good.size() - 30),
        std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\xff')}) {
    error.clear();
    EXPECT_FALSE(image_from_png(bytes, error)) << bytes.size();
    EXPECT_FALSE(error.empty());
  }
  const auto whole = image_from_png(good, error);
  ASSERT_TRUE(whole);
  for (const auto& [desktop, area] : std::initializer_list<std::pair<Rect, Rect>>{
           {{0, 0, 4, 4}, {10, 10, 4, 4}},   // beside the picture
           {{0, 0, 4, 4}, {0, 0, 0, 4}},     // empty
           {{0, 0, 0, 0}, {0, 0, 4, 4}},     // no monitors
       }) {
    error.clear();
    EXPECT_FALSE(cut_area(*whole, desktop, area, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(PortalScreenshot, OnlyLocalFileUris) {
  EXPECT_EQ(file_of_uri("file:///tmp/out.png"), "/tmp/out.png");
  EXPECT_EQ(file_of_uri("file:///home/a/Pictures/Screenshot%20from%20today.png"),
            "/home/a/Pictures/Screenshot from today.png");
  for (const char* uri : {"", "/tmp/out.png", "https://example.com/a.png", "file://host/a.png"})
    EXPECT_EQ(file_of_uri(uri), std::nullopt) << uri;
}

TEST(PortalShortcutNames, IdAndTriggerOfACombination) {
  EXPECT_EQ(portal_shortcut_id({.ctrl = true, .shift = true, .key = 'O'}), "ctrl-shift-o");
  EXPECT_EQ(portal_trigger({.ctrl = true, .shift = true, .key = 'O'}), "CTRL+SHIFT+o");
  EXPECT_EQ(portal_trigger({.alt = true, .key = 'S'}), "ALT+s");
}

}  // namespace
}  // namespace talven::linux_platform
