/*
 * Produces the picture of one area of the desktop from a portal that photographs all of it. grab()
 * reads the monitor layout, asks the portal for a picture, loads and deletes the file it names,
 * decodes the PNG and cuts the area out, stopping at the first step that fails. The layout is
 * needed twice over: its bounding rectangle ties the picture's pixels to desktop coordinates, and
 * its origin may be negative. The portal request blocks the calling thread for as long as the
 * timeout allows.
 */
#include "platform/linux/portal_screens.h"

#include <glib/gstdio.h>
#include <png.h>

#include <algorithm>
#include <cmath>

#include "platform/linux/xdg_portal.h"

namespace talven::linux_platform {

namespace {
constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
// Above this a picture is not a screen (and would not fit the page's size rule anyway).
constexpr std::uint32_t kLargestSide = 32768;

// The smallest rectangle around all monitors. Sums are made in 64 bits because x + width can pass
// the 32-bit range. Monitors of 1920x1080 at (-1920, 0) and 2560x1440 at (0, 0) give x -1920, y 0,
// width 4480, height 1440. No monitors give an empty rectangle, which cut_area() refuses.
Rect bounding(const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return {};
  std::int64_t left = monitors.front().bounds.x, top = monitors.front().bounds.y;
  std::int64_t right = left, bottom = top;
  for (const Monitor& m : monitors) {
    left = std::min<std::int64_t>(left, m.bounds.x);
    top = std::min<std::int64_t>(top, m.bounds.y);
    right = std::max<std::int64_t>(right, std::int64_t{m.bounds.x} + m.bounds.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{m.bounds.y} + m.bounds.height);
  }
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
          static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
}
}  // namespace

std::optional<Image> image_from_png(std::string_view bytes, std::string& error) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    error = std::string("the screenshot is not a PNG picture: ") + png.message;
    png_image_free(&png);
    return std::nullopt;
  }
  // Only the header has been read so far, so a picture that claims a huge size is turned away
  // before memory is reserved for it.
  if (png.width == 0 || png.height == 0 || png.width > kLargestSide || png.height > kLargestSide) {
    error = "the screenshot has an impossible size";
    png_image_free(&png);
    return std::nullopt;
  }
  // Has libpng convert any colour type to four bytes a pixel in the order `bgrx` holds them. It
  // must be set before PNG_IMAGE_SIZE, which computes from it.
  png.format = PNG_FORMAT_BGRA;
  Image image;
  image.width = png.width;
  image.height = png.height;
  image.bgrx.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means rows without padding, which the size check in cut_area() counts on.
  // After a successful read libpng has released its own state, so only the failing paths free it.
  if (!png_image_finish_read(&png, nullptr, image.bgrx.data(), 0, nullptr)) {
    error = std::string("the screenshot cannot be read: ") + png.message;
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

std::optional<Image> cut_area(const Image& whole, const Rect& desktop, const Rect& area,
                              std::string& error) {
  if (desktop.width <= 0 || desktop.height <= 0 || area.width <= 0 || area.height <= 0 ||
      whole.width == 0 || whole.height == 0 ||
      whole.bgrx.size() != std::size_t{whole.width} * whole.height * 4) {
    error = "the screenshot does not match the screen";
    return std::nullopt;
  }
  // Picture pixels per layout unit, for each axis separately. A 3840 pixel wide picture of a 2560
  // wide desktop gives 1.5, so an area at x 1280 with width 1280 becomes columns 1920 to 3840.
  const double sx = static_cast<double>(whole.width) / desktop.width;
  const double sy = static_cast<double>(whole.height) / desktop.height;
  // Holding the edges within the picture trims an area that hangs over its border and keeps the
  // copy below inside `whole`. An area fully outside collapses to no width or height and is
  // refused.
  const auto clamp_x = [&](double v) {
    return static_cast<std::int64_t>(std::clamp(std::lround(v), 0L, static_cast<long>(whole.width)));
  };
  const auto clamp_y = [&](double v) {
    return static_cast<std::int64_t>(
        std::clamp(std::lround(v), 0L, static_cast<long>(whole.height)));
  };
  const double x = static_cast<double>(area.x) - desktop.x;
  const double y = static_cast<double>(area.y) - desktop.y;
  // Both edges are scaled and rounded, rather than the origin and the size, so neighbouring
  // monitors meet without a gap or overlap: at 1.5 a shared edge at 1281 lands on 1922 for both.
  const std::int64_t left = clamp_x(x * sx);
  const std::int64_t top = clamp_y(y * sy);
  const std::int64_t right = clamp_x((x + area.width) * sx);
  const std::int64_t bottom = clamp_y((y + area.height) * sy);
  if (right <= left || bottom <= top) {
    error = "the screen lies outside the screenshot";
    return std::nullopt;
  }
  Image part;
  part.width = static_cast<std::uint32_t>(right - left);
  part.height = static_cast<std::uint32_t>(bottom - top);
  part.bgrx.resize(std::size_t{part.width} * part.height * 4);
  // Copied row by row, since a row of the part is shorter than a row of the whole.
  for (std::int64_t row = 0; row < part.height; ++row) {
    const auto* from = whole.bgrx.data() + ((top + row) * whole.width + left) * 4;
    std::copy(from, from + std::size_t{part.width} * 4,
              part.bgrx.data() + static_cast<std::size_t>(row) * part.width * 4);
  }
  return part;
}

std::optional<std::string> file_of_uri(const std::string& uri) {
  gchar* host = nullptr;
  gchar* file = g_filename_from_uri(uri.c_str(), &host, nullptr);
  // A file on another computer is not one the picture can be read from.
  const bool local = host == nullptr || std::string_view(host) == "localhost";
  g_free(host);
  if (file == nullptr) return std::nullopt;
  std::string path = file;
  g_free(file);
  if (!local) return std::nullopt;
  return path;
}

PortalScreens::PortalScreens(Screens& layout, std::chrono::milliseconds timeout)
    : layout_(layout), timeout_(timeout) {}

std::optional<std::vector<Monitor>> PortalScreens::monitors(std::string& error) {
  return layout_.monitors(error);
}

std::optional<Image> PortalScreens::grab(const Rect& area, std::string& error) {
  auto monitors = layout_.monitors(error);
  if (!monitors) return std::nullopt;
  std::string why;
  auto bus = portal::session_bus(why);
  if (!bus) {
    error = "cannot take a screen picture in this Wayland session: " + why;
    return std::nullopt;
  }
  const auto answer = portal::request(
      bus.get(), kScreenshot, "Screenshot",
      [](const std::string& token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        // The picture is taken as it is, without letting the person choose an area.
        g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
        return g_variant_new("(sa{sv})", "", &options);
      },
      timeout_, why);
  if (!answer) {
    error = "the desktop's screenshot portal is not available: " + why;
    return std::nullopt;
  }
  // Portal responses use 0 for success, 1 when the person cancelled and other codes for any other
  // ending.
  if (answer->code != 0) {
    error = answer->code == 1 ? "the screen picture was refused" : "the desktop could not take the screen picture";
    return std::nullopt;
  }
  // "&s" lends a pointer into the answer's results instead of a copy, so `uri` is valid only while
  // `answer` lives.
  const gchar* uri = nullptr;
  if (!answer->results || !g_variant_lookup(answer->results.get(), "uri", "&s", &uri)) {
    error = "the desktop's screenshot portal gave no picture";
    return std::nullopt;
  }
  const auto path = file_of_uri(uri);
  if (!path) {
    error = "the desktop's screenshot portal gave no local file";
    return std::nullopt;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  const bool read = g_file_get_contents(path->c_str(), &contents, &length, nullptr);
  // The portal saves every picture as a file of its own (GNOME's in the Pictures folder). The
  // program asked for a picture, not a saved file: left there, every Ctrl+Shift+S would leave a
  // picture of the screen, with what the call showed, on disk.
  g_unlink(path->c_str());
  // Looked at only after the deletion, so a picture that could not be read is not left behind
  // either.
  if (!read) {
    error = "cannot read the screenshot " + *path;
    return std::nullopt;
  }
  // The length is passed along because PNG data contains zero bytes. The decoded image has its own
  // pixels, so the file's bytes can go at once.
  const auto whole = image_from_png(std::string_view(contents, length), error);
  g_free(contents);
  if (!whole) return std::nullopt;
  return cut_area(*whole, bounding(*monitors), area, error);
}

}  // namespace talven::linux_platform
