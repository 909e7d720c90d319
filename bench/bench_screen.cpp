// The screen picture: a 3840 x 2160 frame to the JPEG data URL, step by step and whole, beside
// ImageMagick doing the same scaling (triangle filter) and JPEG at quality 85 from raw RGB in the
// same run. With a display, the grab and the whole capture of the test display's 1920 x 1080.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <xcb/xcb.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/linux/x11_screen.h"
#include "screen/picture.h"

namespace {

using namespace talven;
using screen::PixelSize;

constexpr PixelSize k4k{3840, 2160};
constexpr PixelSize kFullHd{1920, 1080};

// Something like a desktop: flat areas, gradients and text-like noise, so the JPEG has work.
const Image& frame_4k() {
  static const Image image = [] {
    Image i{k4k.width, k4k.height, std::vector<std::uint8_t>(std::size_t{k4k.width} * k4k.height * 4)};
    std::mt19937 random(7);
    for (std::uint32_t y = 0; y < k4k.height; ++y)
      for (std::uint32_t x = 0; x < k4k.width; ++x) {
        std::uint8_t* p = &i.bgrx[(std::size_t{y} * k4k.width + x) * 4];
        const bool text = (y / 24) % 3 == 0 && (x / 9) % 5 != 0;
        const std::uint8_t noise = text ? static_cast<std::uint8_t>(random() & 0xff) : 0;
        p[0] = static_cast<std::uint8_t>(x * 255 / k4k.width) ^ noise;
        p[1] = static_cast<std::uint8_t>(y * 255 / k4k.height);
        p[2] = x < k4k.width / 2 ? 0x20 : 0xd0;
        p[3] = 0;
      }
    return i;
  }();
  return image;
}

std::vector<std::uint8_t> rgb_of(const Image& image) {
  std::vector<std::uint8_t> rgb(std::size_t{image.width} * image.height * 3);
  screen::bgrx_to_rgb(image.bgrx.data(), std::size_t{image.width} * image.height, rgb.data());
  return rgb;
}

void BM_BgrxToRgb4k(benchmark::State& state) {
  const Image& frame = frame_4k();
  std::vector<std::uint8_t> rgb(std::size_t{k4k.width} * k4k.height * 3);
  for (auto _ : state) {
    screen::bgrx_to_rgb(frame.bgrx.data(), std::size_t{k4k.width} * k4k.height, rgb.data());
    benchmark::DoNotOptimize(rgb.data());
  }
}
BENCHMARK(BM_BgrxToRgb4k)->Unit(benchmark::kMillisecond);

void BM_Resize4kTo1080(benchmark::State& state) {
  const auto rgb = rgb_of(frame_4k());
  std::vector<std::uint8_t> out(std::size_t{kFullHd.width} * kFullHd.height * 3);
  for (auto _ : state) {
    if (!screen::resize_rgb(rgb.data(), k4k, out.data(), kFullHd)) state.SkipWithError("resize");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Resize4kTo1080)->Unit(benchmark::kMillisecond);

void BM_EncodeJpeg1080(benchmark::State& state) {
  const auto rgb = rgb_of(frame_4k());
  std::vector<std::uint8_t> scaled(std::size_t{kFullHd.width} * kFullHd.height * 3);
  screen::resize_rgb(rgb.data(), k4k, scaled.data(), kFullHd);
  std::vector<std::uint8_t> jpeg;
  for (auto _ : state) {
    if (screen::encode_jpeg(scaled.data(), kFullHd, screen::kJpegQuality, jpeg))
      state.SkipWithError("encode");
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["jpeg_KiB"] = static_cast<double>(jpeg.size()) / 1024.0;
}
BENCHMARK(BM_EncodeJpeg1080)->Unit(benchmark::kMillisecond);

void BM_Base64(benchmark::State& state) {
  const auto rgb = rgb_of(frame_4k());
  std::vector<std::uint8_t> scaled(std::size_t{kFullHd.width} * kFullHd.height * 3);
  screen::resize_rgb(rgb.data(), k4k, scaled.data(), kFullHd);
  std::vector<std::uint8_t> jpeg;
  screen::encode_jpeg(scaled.data(), kFullHd, screen::kJpegQuality, jpeg);
  for (auto _ : state) benchmark::DoNotOptimize(screen::base64(jpeg));
}
BENCHMARK(BM_Base64)->Unit(benchmark::kMillisecond);

// The whole path after the grab: frame -> RGB -> 1920 x 1080 -> JPEG -> data URL.
void BM_Frame4kToDataUrl(benchmark::State& state) {
  const Image& frame = frame_4k();
  for (auto _ : state) {
    const screen::Picture picture = screen::picture_of(frame);
    if (!picture.data_url) state.SkipWithError("picture");
    benchmark::DoNotOptimize(picture.data_url->data());
  }
}
BENCHMARK(BM_Frame4kToDataUrl)->Unit(benchmark::kMillisecond);

// ImageMagick from the same frame as raw RGB: triangle filter to 1920 x 1080, JPEG quality 85.
void BM_ImageMagick4kTo1080(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "talven-bench-screen";
  std::filesystem::create_directories(dir);
  const auto raw = dir / "frame.rgb";
  {
    const auto rgb = rgb_of(frame_4k());
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()),
                                               static_cast<std::streamsize>(rgb.size()));
  }
  const std::string command = "convert -size 3840x2160 -depth 8 rgb:" + raw.string() +
                              " -filter Triangle -resize 1920x1080 -quality 85 jpg:" +
                              (dir / "out.jpg").string();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("convert failed");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImageMagick4kTo1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// One adapter for every benchmark, as the program keeps one for its whole run.
linux_platform::X11Screens& shared_screens() {
  static linux_platform::X11Screens screens;
  return screens;
}

// On the display: the grab alone, then the whole capture with its monitor query.
void BM_Grab1080(benchmark::State& state) {
  linux_platform::X11Screens& screens = shared_screens();
  std::string error;
  for (auto _ : state) {
    const auto image = screens.grab({0, 0, 1920, 1080}, error);
    if (!image) {
      state.SkipWithError(("no grab: " + error).c_str());
      break;
    }
    benchmark::DoNotOptimize(image->bgrx.data());
  }
}
BENCHMARK(BM_Grab1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole root window (1080p or 4K, whatever the display is): the program's grab, which
// takes the picture through shared memory, beside the plain GetImage request as the reference.
std::pair<int, int> root_size() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::pair<int, int> size{0, 0};
  if (xcb_connection_has_error(c) == 0)
    if (const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data)
      size = {screen->width_in_pixels, screen->height_in_pixels};
  xcb_disconnect(c);
  return size;
}

void BM_GrabRoot(benchmark::State& state) {
  linux_platform::X11Screens& screens = shared_screens();
  const auto [width, height] = root_size();
  const std::uint64_t shared_before = screens.shared_grabs();
  std::string error;
  for (auto _ : state) {
    const auto image = screens.grab({0, 0, width, height}, error);
    if (!image) {
      state.SkipWithError(("no grab: " + error).c_str());
      return;
    }
    benchmark::DoNotOptimize(image->bgrx.data());
  }
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + ", shared " +
                 std::to_string(screens.shared_grabs() - shared_before) + " of " +
                 std::to_string(state.iterations()));
}
BENCHMARK(BM_GrabRoot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetImageRootReference(benchmark::State& state) {
  const auto [width, height] = root_size();
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  for (auto _ : state) {
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        nullptr);
    if (reply == nullptr) {
      state.SkipWithError("GetImage failed");
      break;
    }
    // The copy the program makes of the reply, so that both sides end with the pixels in hand.
    std::vector<std::uint8_t> pixels(xcb_get_image_data(reply),
                                     xcb_get_image_data(reply) + xcb_get_image_data_length(reply));
    benchmark::DoNotOptimize(pixels.data());
    std::free(reply);
  }
  xcb_disconnect(c);
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
}
BENCHMARK(BM_GetImageRootReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Capture1080(benchmark::State& state) {
  linux_platform::X11Screens& screens = shared_screens();
  for (auto _ : state) {
    const screen::Picture picture = screen::capture_primary_screen(screens);
    if (!picture.data_url) {
      state.SkipWithError(("no picture: " + picture.error).c_str());
      break;
    }
    benchmark::DoNotOptimize(picture.data_url->data());
  }
}
BENCHMARK(BM_Capture1080)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
