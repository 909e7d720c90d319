#include "platform/windows/gdi_screen.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>

#include "fakes/picture_check.h"
#include "screen/picture.h"
#include "test_support.h"

namespace talven::windows {
namespace {

// A file both sides can reach: /tmp on the Linux side is Z:\tmp for wine.
struct SharedFile {
  explicit SharedFile(const char* stem) {
    const std::string name =
        std::string("talven-wintest-") + stem + "-" + std::to_string(GetCurrentProcessId());
    unix_path = "/tmp/" + name;
    windows_path = "Z:\\tmp\\" + name;
  }
  ~SharedFile() { DeleteFileA(windows_path.c_str()); }
  std::string read() const {
    std::ifstream in(windows_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::wstring unix_wide() const { return std::wstring(unix_path.begin(), unix_path.end()); }
  std::string unix_path, windows_path;
};

// The X server's own picture of the whole display, RGB.
std::string root_picture() {
  SharedFile raw("root.rgb");
  if (wintest::run_shell(L"/usr/bin/import -window root -depth 8 rgb:" + raw.unix_wide()) != 0)
    return {};
  return raw.read();
}

// Peak signal-to-noise ratio of `pixels` (`step` bytes a pixel, blue first when `bgr`) against
// the RGB picture `rgb`.
double psnr_of(const std::string& rgb, const std::uint8_t* pixels, int step, bool bgr) {
  const std::size_t count = rgb.size() / 3;
  double squared = 0;
  for (std::size_t i = 0; i < count; ++i)
    for (int c = 0; c < 3; ++c) {
      const double d = static_cast<double>(static_cast<std::uint8_t>(rgb[i * 3 + c])) -
                       pixels[i * step + (bgr ? 2 - c : c)];
      squared += d * d;
    }
  const double mse = squared / (static_cast<double>(count) * 3);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The X display's size as the X server states it.
std::optional<std::pair<int, int>> display_size() {
  SharedFile out("xdpyinfo");
  if (wintest::run_shell(L"/usr/bin/xdpyinfo > " + out.unix_wide()) != 0) return std::nullopt;
  std::smatch m;
  const std::string text = out.read();
  if (!std::regex_search(text, m, std::regex(R"(dimensions:\s+(\d+)x(\d+) pixels)")))
    return std::nullopt;
  return std::pair{std::stoi(m[1]), std::stoi(m[2])};
}

TEST(GdiScreens, OnePrimaryMonitorOfTheDisplaysSize) {
  const auto size = display_size();
  ASSERT_TRUE(size) << "xdpyinfo did not give the display's size";
  GdiScreens screens;
  std::string error;
  const auto monitors = screens.monitors(error);
  ASSERT_TRUE(monitors) << error;
  ASSERT_EQ(monitors->size(), 1u);
  const Monitor& m = monitors->front();
  EXPECT_TRUE(m.primary);
  EXPECT_EQ(m.bounds, (Rect{0, 0, size->first, size->second}));
  // The work area lies within the monitor (icewm's task bar takes some of it).
  EXPECT_GE(m.work_area.x, 0);
  EXPECT_GE(m.work_area.y, 0);
  EXPECT_LE(m.work_area.x + m.work_area.width, size->first);
  EXPECT_LE(m.work_area.y + m.work_area.height, size->second);
  EXPECT_GT(m.work_area.width, 0);
  EXPECT_GT(m.work_area.height, 0);
  EXPECT_GT(m.scale, 0.0);
}

std::array<std::uint8_t, 3> bgr_at(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.bgrx[i], image.bgrx[i + 1], image.bgrx[i + 2]};
}

std::string describe(const std::optional<Image>& image, const std::string& error) {
  if (!image) return error;
  std::string text = "pixels (b,g,r) at (50,10) and (249,109):";
  for (const auto& [x, y] : {std::pair{50u, 10u}, std::pair{249u, 109u}})
    for (const std::uint8_t c : bgr_at(*image, x, y)) text += " " + std::to_string(c);
  return text;
}

TEST(GdiScreens, GrabShowsAKnownWindowWhereItIsInBlueGreenRedOrder) {
  // Two colours whose channels all differ, so that a swapped byte order shows.
  wintest::SolidWindow left(L"talven grab left", {200, 150, 300, 250}, RGB(0xE0, 0x40, 0x10));
  wintest::SolidWindow right(L"talven grab right", {300, 150, 400, 250}, RGB(0x20, 0x90, 0xC0));
  ASSERT_NE(left.handle(), nullptr);
  ASSERT_NE(right.handle(), nullptr);
  RECT where{};
  GetWindowRect(left.handle(), &where);
  // A grab of 300 × 140 pixels starting 50 pixels left of and 10 above the first window: the
  // windows are not in the middle rows, so a picture upside down shows.
  const Rect area{where.left - 50, where.top - 10, 300, 140};
  GdiScreens screens;
  std::string error;
  std::optional<Image> image;
  const auto looks_right = [&] {
    image = screens.grab(area, error);
    if (!image) return false;
    return bgr_at(*image, 50, 10) == std::array<std::uint8_t, 3>{0x10, 0x40, 0xE0} &&
           bgr_at(*image, 249, 109) == std::array<std::uint8_t, 3>{0xC0, 0x90, 0x20};
  };
  ASSERT_TRUE(wintest::wait_until(looks_right)) << describe(image, error);
  ASSERT_EQ(image->width, 300u);
  ASSERT_EQ(image->height, 140u);
  ASSERT_EQ(image->bgrx.size(), 300u * 140u * 4u);
  // Every pixel of each window's part of the picture, and the desktop just outside them.
  int wrong = 0;
  for (std::uint32_t y = 10; y < 110; ++y) {
    for (std::uint32_t x = 50; x < 150; ++x)
      wrong += bgr_at(*image, x, y) != std::array<std::uint8_t, 3>{0x10, 0x40, 0xE0};
    for (std::uint32_t x = 150; x < 250; ++x)
      wrong += bgr_at(*image, x, y) != std::array<std::uint8_t, 3>{0xC0, 0x90, 0x20};
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_NE(bgr_at(*image, 49, 10), (std::array<std::uint8_t, 3>{0x10, 0x40, 0xE0}));
  EXPECT_NE(bgr_at(*image, 50, 9), (std::array<std::uint8_t, 3>{0x10, 0x40, 0xE0}));
  EXPECT_NE(bgr_at(*image, 250, 10), (std::array<std::uint8_t, 3>{0xC0, 0x90, 0x20}));
}

TEST(GdiScreens, WholeMonitorMatchesTheXServersOwnPicture) {
  // Something on the screen besides the background, so that a shifted picture shows.
  wintest::SolidWindow marker(L"talven grab marker", {500, 300, 900, 600}, RGB(0xF0, 0xD0, 0x20));
  wintest::pump_for(std::chrono::milliseconds(300));
  GdiScreens screens;
  std::string error;
  const auto monitors = screens.monitors(error);
  ASSERT_TRUE(monitors && !monitors->empty()) << error;
  const Rect bounds = monitors->front().bounds;
  const auto image = screens.grab(bounds, error);
  ASSERT_TRUE(image) << error;

  const std::string rgb = root_picture();
  ASSERT_EQ(rgb.size(), static_cast<std::size_t>(bounds.width) * bounds.height * 3);
  const double psnr = psnr_of(rgb, image->bgrx.data(), 4, true);
  std::printf("PSNR of the GDI grab against import: %.1f dB\n", psnr);
  EXPECT_GT(psnr, 30.0);
}

// The whole path of the page's captureScreen on Windows: the GDI grab of the chosen monitor, the
// size rule, JPEG and Base64, read back and compared with the X server's own picture.
TEST(GdiScreens, ThePicturePathGivesTheDisplayAsAJpegDataUrl) {
  wintest::SolidWindow marker(L"talven picture marker", {200, 600, 700, 900},
                              RGB(0x20, 0xA0, 0xF0));
  wintest::pump_for(std::chrono::milliseconds(300));
  const auto size = display_size();
  ASSERT_TRUE(size);
  GdiScreens screens;
  const screen::Picture picture = screen::capture_primary_screen(screens);
  ASSERT_TRUE(picture.data_url) << picture.error;
  const auto decoded = fakes::decode_jpeg(fakes::jpeg_of(*picture.data_url));
  ASSERT_TRUE(decoded);
  // The test display is 1920 x 1080, which the size rule keeps as it is.
  EXPECT_EQ(screen::scaled_size(size->first, size->second),
            (screen::PixelSize{decoded->width, decoded->height}));
  ASSERT_EQ(decoded->width, static_cast<std::uint32_t>(size->first));
  ASSERT_EQ(decoded->height, static_cast<std::uint32_t>(size->second));
  const std::string rgb = root_picture();
  ASSERT_EQ(rgb.size(), decoded->rgb.size());
  const double psnr = psnr_of(rgb, decoded->rgb.data(), 3, false);
  std::printf("PSNR of the JPEG picture against import: %.1f dB\n", psnr);
  EXPECT_GT(psnr, 30.0);
}

TEST(GdiScreens, AreasOffTheDesktopOrEmptyAreErrors) {
  const Rect cases[] = {
      {0, 0, 0, 0},           {0, 0, -5, 10},
      {0, 0, 10, -1},         {100000, 0, 10, 10},
      {0, 100000, 10, 10},    {-50000, -50000, 10, 10},
      {0, 0, 40000, 40000},   {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
      {INT32_MIN, 0, 10, 10},
  };
  GdiScreens screens;
  for (const Rect& area : cases) {
    std::string error;
    EXPECT_FALSE(screens.grab(area, error))
        << area.x << "," << area.y << " " << area.width << "x" << area.height;
    EXPECT_EQ(error, "no screen found");
  }
  // An area reaching past the edge of the screen still gives the part that is on it.
  std::string error;
  const auto edge = screens.grab({-10, -10, 20, 20}, error);
  ASSERT_TRUE(edge) << error;
  EXPECT_EQ(edge->bgrx.size(), 20u * 20u * 4u);
}

}  // namespace
}  // namespace talven::windows
