// The X11 screen picture against a real X server (run under the test display): monitors from
// RandR, the grab, its pixel order, and the whole path next to ImageMagick's own grab.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "fakes/picture_check.h"
#include "platform/linux/x11_screen.h"
#include "screen/picture.h"

namespace talven::linux_platform {
namespace {

// A plain window of one colour, mapped without a window manager's help (override-redirect).
class SolidWindow {
 public:
  SolidWindow(Rect at, std::uint32_t pixel) : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    w_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, screen->root, static_cast<std::int16_t>(at.x),
                      static_cast<std::int16_t>(at.y), static_cast<std::uint16_t>(at.width),
                      static_cast<std::uint16_t>(at.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, w_);
    xcb_flush(c_);
  }
  ~SolidWindow() { xcb_disconnect(c_); }

 private:
  xcb_connection_t* c_;
  xcb_window_t w_;
};

// The pixel (r, g, b) at x, y of a grab.
std::array<int, 3> rgb_at(const Image& image, int x, int y) {
  const std::uint8_t* p = &image.bgrx[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[2], p[1], p[0]};
}

// One adapter, with its one connection, for every test: as in the program, which keeps one for
// its whole run.
X11Screens& shared_screens() {
  static X11Screens screens;
  return screens;
}

TEST(X11Screens, MonitorsComeFromRandR) {
  X11Screens& screens = shared_screens();
  std::string error;
  const auto monitors = screens.monitors(error);
  ASSERT_TRUE(monitors) << error;
  ASSERT_FALSE(monitors->empty());
  const auto chosen = screen::choose_monitor(*monitors);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->bounds, (Rect{0, 0, 1920, 1080}));  // the test display
}

TEST(X11Screens, GrabReadsWhatIsOnTheScreenInBlueGreenRedOrder) {
  X11Screens& screens = shared_screens();
  // Orange: red 0xff, green 0x80, blue 0x10, as the server's 24-bit pixel value.
  SolidWindow window({200, 150, 120, 90}, 0xff8010);
  std::string error;
  std::optional<Image> image;
  // Wait for the server to paint the new window.
  for (int i = 0; i < 100; ++i) {
    image = screens.grab({0, 0, 1920, 1080}, error);
    ASSERT_TRUE(image) << error;
    if (rgb_at(*image, 260, 195) == std::array<int, 3>{0xff, 0x80, 0x10}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(image->width, 1920u);
  EXPECT_EQ(image->height, 1080u);
  ASSERT_EQ(image->bgrx.size(), 1920u * 1080u * 4u);
  EXPECT_EQ(rgb_at(*image, 260, 195), (std::array<int, 3>{0xff, 0x80, 0x10}));
  EXPECT_EQ(rgb_at(*image, 200, 150), (std::array<int, 3>{0xff, 0x80, 0x10}));
  EXPECT_EQ(rgb_at(*image, 319, 239), (std::array<int, 3>{0xff, 0x80, 0x10}));

  // A part of the screen at an offset.
  const auto part = screens.grab({200, 150, 10, 10}, error);
  ASSERT_TRUE(part) << error;
  EXPECT_EQ(rgb_at(*part, 0, 0), (std::array<int, 3>{0xff, 0x80, 0x10}));
}

TEST(X11Screens, ALocalServerHandsThePictureOverInSharedMemory) {
  // The test display runs on this machine with MIT-SHM: every grab takes the fast path. A
  // refused attach or GetImage would still give a picture, by the slow path, and fail here.
  X11Screens& screens = shared_screens();
  std::string error;
  for (const Rect& area : {Rect{0, 0, 1920, 1080}, Rect{200, 150, 10, 10}}) {
    const auto before = screens.shared_grabs();
    ASSERT_TRUE(screens.grab(area, error)) << error;
    EXPECT_EQ(screens.shared_grabs(), before + 1) << area.width << "x" << area.height;
  }
}

TEST(X11Screens, AnAreaOffTheScreenFailsWithAText) {
  X11Screens& screens = shared_screens();
  std::string error;
  const Rect areas[] = {{1900, 1000, 100, 100}, {-10, 0, 100, 100}, {0, 0, 0, 10}, {0, 0, 70000, 10}};
  for (const Rect& area : areas) {
    error.clear();
    EXPECT_FALSE(screens.grab(area, error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(X11Screens, TheDataUrlMatchesImageMagicksGrab) {
  SolidWindow a({100, 100, 600, 300}, 0x2050c0);
  SolidWindow b({900, 500, 500, 400}, 0xe0e020);
  X11Screens& screens = shared_screens();
  std::string error;
  for (int i = 0; i < 100; ++i) {
    const auto image = screens.grab({0, 0, 1920, 1080}, error);
    if (image && rgb_at(*image, 1000, 600) == std::array<int, 3>{0xe0, 0xe0, 0x20}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const screen::Picture picture = screen::capture_primary_screen(screens);
  ASSERT_TRUE(picture.data_url) << picture.error;

  const std::string raw = testing::TempDir() + "talven-root.rgb";
  ASSERT_EQ(std::system(("import -window root -depth 8 rgb:" + raw).c_str()), 0);
  std::ifstream in(raw, std::ios::binary);
  const std::vector<std::uint8_t> reference((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(reference.size(), 1920u * 1080u * 3u);

  const auto decoded = fakes::decode_jpeg(fakes::jpeg_of(*picture.data_url));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(std::make_pair(decoded->width, decoded->height), std::make_pair(1920u, 1080u));
  const std::vector<std::uint8_t>& rgb = decoded->rgb;
  double squared = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    const double d = static_cast<double>(rgb[i]) - reference[i];
    squared += d * d;
  }
  const double mse = squared / static_cast<double>(rgb.size());
  const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
  RecordProperty("psnr_db", std::to_string(psnr));
  EXPECT_GT(psnr, 30.0);
}

}  // namespace
}  // namespace talven::linux_platform
