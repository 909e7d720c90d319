// The screen picture: a 3840 x 2160 (and a 1920 x 1080) frame to the JPEG data URL, step by step
// and whole, beside the path it replaced (stb's triangle filter on RGB, then JPEG from RGB) and
// beside ImageMagick doing the same scaling and JPEG at quality 85 from raw RGB, in the same run.
// The BM_Quality rows put both scalings beside an exact area average of the source: PSNR in dB
// over the three channels, before JPEG (the encoder is the same for both). With a display, the
// grab and the whole capture of the test display's 1920 x 1080.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <xcb/xcb.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/x11_screen.h"
#include "screen/picture.h"

// The scaler the picture used before, compiled here only for the comparison.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STBIR_ASSERT(x) ((void)0)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#endif
#include <stb/stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

using namespace talven;
using screen::PixelSize;

constexpr PixelSize k4k{3840, 2160};
constexpr PixelSize kFullHd{1920, 1080};

std::size_t pixels_of(PixelSize size) { return std::size_t{size.width} * size.height; }

// Something like a desktop: flat areas, gradients and text-like noise, so the JPEG has work.
Image desktop_like(PixelSize size) {
  Image i{size.width, size.height, std::vector<std::uint8_t>(pixels_of(size) * 4)};
  std::mt19937 random(7);
  for (std::uint32_t y = 0; y < size.height; ++y)
    for (std::uint32_t x = 0; x < size.width; ++x) {
      std::uint8_t* p = &i.bgrx[(std::size_t{y} * size.width + x) * 4];
      const bool text = (y / 24) % 3 == 0 && (x / 9) % 5 != 0;
      const std::uint8_t noise = text ? static_cast<std::uint8_t>(random() & 0xff) : 0;
      p[0] = static_cast<std::uint8_t>(x * 255 / size.width) ^ noise;
      p[1] = static_cast<std::uint8_t>(y * 255 / size.height);
      p[2] = x < size.width / 2 ? 0x20 : 0xd0;
      p[3] = 0;
    }
  return i;
}

const Image& frame_of(PixelSize size) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, Image> frames;
  auto& frame = frames[{size.width, size.height}];
  if (frame.bgrx.empty()) frame = desktop_like(size);
  return frame;
}

const Image& frame_4k() { return frame_of(k4k); }

// ---- the path before: BGRX to RGB, stb's triangle filter, JPEG from RGB ----

void bgrx_to_rgb(const std::uint8_t* bgrx, std::size_t pixels, std::uint8_t* rgb) {
  for (std::size_t i = 0; i < pixels; ++i, bgrx += 4, rgb += 3) {
    rgb[0] = bgrx[2];
    rgb[1] = bgrx[1];
    rgb[2] = bgrx[0];
  }
}

std::vector<std::uint8_t> rgb_of(const Image& image) {
  std::vector<std::uint8_t> rgb(std::size_t{image.width} * image.height * 3);
  bgrx_to_rgb(image.bgrx.data(), std::size_t{image.width} * image.height, rgb.data());
  return rgb;
}

bool stb_triangle(const std::uint8_t* rgb, PixelSize from, std::uint8_t* out, PixelSize to) {
  return stbir_resize_uint8_generic(rgb, static_cast<int>(from.width),
                                    static_cast<int>(from.height), 0, out,
                                    static_cast<int>(to.width), static_cast<int>(to.height), 0, 3,
                                    STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                    STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr) == 1;
}

// The same settings as the program's encoder (defaults, quality 85), from RGB rows; a failure
// ends the bench through libjpeg's own handler.
std::vector<std::uint8_t> jpeg_of_rgb(const std::uint8_t* rgb, PixelSize size) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  jpeg_mem_dest(&info, &buffer, &length);
  info.image_width = size.width;
  info.image_height = size.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, screen::kJpegQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t{info.next_scanline} * size.width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> jpeg(buffer, buffer + length);
  std::free(buffer);
  return jpeg;
}

std::string data_url_before(const Image& frame) {
  const PixelSize size{frame.width, frame.height};
  std::vector<std::uint8_t> rgb = rgb_of(frame);
  const PixelSize target = screen::scaled_size(size.width, size.height);
  if (target != size) {
    std::vector<std::uint8_t> scaled(pixels_of(target) * 3);
    stb_triangle(rgb.data(), size, scaled.data(), target);
    rgb.swap(scaled);
  }
  return screen::kDataUrlPrefix + screen::base64(jpeg_of_rgb(rgb.data(), target));
}

// ---- steps ----

void BM_BgrxToRgb4kBefore(benchmark::State& state) {
  const Image& frame = frame_4k();
  std::vector<std::uint8_t> rgb(pixels_of(k4k) * 3);
  for (auto _ : state) {
    bgrx_to_rgb(frame.bgrx.data(), pixels_of(k4k), rgb.data());
    benchmark::DoNotOptimize(rgb.data());
  }
}
BENCHMARK(BM_BgrxToRgb4kBefore)->Unit(benchmark::kMillisecond);

void BM_Resize4kTo1080Before(benchmark::State& state) {
  const auto rgb = rgb_of(frame_4k());
  std::vector<std::uint8_t> out(pixels_of(kFullHd) * 3);
  for (auto _ : state) {
    if (!stb_triangle(rgb.data(), k4k, out.data(), kFullHd)) state.SkipWithError("resize");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Resize4kTo1080Before)->Unit(benchmark::kMillisecond);

void BM_Scale4kTo1080(benchmark::State& state) {
  const Image& frame = frame_4k();
  std::vector<std::uint8_t> out(pixels_of(kFullHd) * 4);
  for (auto _ : state) {
    if (!screen::scale_bgrx(frame.bgrx.data(), k4k, out.data(), kFullHd))
      state.SkipWithError("scale");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Scale4kTo1080)->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> scaled_1080() {
  std::vector<std::uint8_t> out(pixels_of(kFullHd) * 4);
  screen::scale_bgrx(frame_4k().bgrx.data(), k4k, out.data(), kFullHd);
  return out;
}

void BM_EncodeJpegRgb1080Before(benchmark::State& state) {
  const auto bgrx = scaled_1080();
  std::vector<std::uint8_t> rgb(pixels_of(kFullHd) * 3);
  bgrx_to_rgb(bgrx.data(), pixels_of(kFullHd), rgb.data());
  std::vector<std::uint8_t> jpeg;
  for (auto _ : state) {
    jpeg = jpeg_of_rgb(rgb.data(), kFullHd);
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["jpeg_KiB"] = static_cast<double>(jpeg.size()) / 1024.0;
}
BENCHMARK(BM_EncodeJpegRgb1080Before)->Unit(benchmark::kMillisecond);

void BM_EncodeJpeg1080(benchmark::State& state) {
  const auto bgrx = scaled_1080();
  std::vector<std::uint8_t> jpeg;
  for (auto _ : state) {
    if (screen::encode_jpeg(bgrx.data(), kFullHd, screen::kJpegQuality, jpeg))
      state.SkipWithError("encode");
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["jpeg_KiB"] = static_cast<double>(jpeg.size()) / 1024.0;
}
// Wall time: the strips are encoded on threads of their own.
BENCHMARK(BM_EncodeJpeg1080)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64(benchmark::State& state) {
  const auto bgrx = scaled_1080();
  std::vector<std::uint8_t> jpeg;
  screen::encode_jpeg(bgrx.data(), kFullHd, screen::kJpegQuality, jpeg);
  for (auto _ : state) benchmark::DoNotOptimize(screen::base64(jpeg));
}
BENCHMARK(BM_Base64)->Unit(benchmark::kMillisecond);

// ---- the whole path after the grab: frame -> 1920 x 1080 -> JPEG -> data URL ----

void BM_Frame4kToDataUrlBefore(benchmark::State& state) {
  const Image& frame = frame_4k();
  for (auto _ : state) benchmark::DoNotOptimize(data_url_before(frame).data());
}
BENCHMARK(BM_Frame4kToDataUrlBefore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Frame4kToDataUrl(benchmark::State& state) {
  const Image& frame = frame_4k();
  for (auto _ : state) {
    const screen::Picture picture = screen::picture_of(frame);
    if (!picture.data_url) state.SkipWithError("picture");
    benchmark::DoNotOptimize(picture.data_url->data());
  }
}
// Wall time: the strips are scaled and encoded on threads of their own.
BENCHMARK(BM_Frame4kToDataUrl)->Unit(benchmark::kMillisecond)->UseRealTime();

// A monitor of at most 1920 pixels: nothing to scale.
void BM_Frame1080ToDataUrlBefore(benchmark::State& state) {
  const Image& frame = frame_of(kFullHd);
  for (auto _ : state) benchmark::DoNotOptimize(data_url_before(frame).data());
}
BENCHMARK(BM_Frame1080ToDataUrlBefore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Frame1080ToDataUrl(benchmark::State& state) {
  const Image& frame = frame_of(kFullHd);
  for (auto _ : state) {
    const screen::Picture picture = screen::picture_of(frame);
    if (!picture.data_url) state.SkipWithError("picture");
    benchmark::DoNotOptimize(picture.data_url->data());
  }
}
BENCHMARK(BM_Frame1080ToDataUrl)->Unit(benchmark::kMillisecond)->UseRealTime();

// ImageMagick from the same frame as raw RGB: triangle filter to 1920 x 1080, JPEG quality 85.
void BM_ImageMagick4kTo1080(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "talven-bench-screen";
  std::filesystem::create_directories(dir);
  const auto raw = dir / "frame.rgb";
  {
    const auto rgb = rgb_of(frame_4k());
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  }
  const std::string command =
      "convert -size 3840x2160 -depth 8 rgb:" + raw.string() +
      " -filter Triangle -resize 1920x1080 -quality 85 jpg:" + (dir / "out.jpg").string();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("convert failed");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ImageMagick4kTo1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- quality: both scalings against an exact area average ----

// Each output pixel is the mean of the source area it covers, partly covered pixels weighed by
// their share; separable, in double precision.
std::vector<double> area_average(const Image& frame, PixelSize to) {
  const auto weights = [](std::uint32_t from, std::uint32_t n) {
    // For each output index: (first source index, weights).
    std::vector<std::pair<std::uint32_t, std::vector<double>>> out(n);
    const double f = static_cast<double>(from) / n;
    for (std::uint32_t o = 0; o < n; ++o) {
      const double begin = o * f, end = (o + 1) * f;
      const auto first = static_cast<std::uint32_t>(std::floor(begin));
      out[o].first = first;
      for (std::uint32_t s = first; s < from && s < end; ++s)
        out[o].second.push_back((std::min<double>(s + 1, end) - std::max<double>(s, begin)) / f);
    }
    return out;
  };
  const auto wx = weights(frame.width, to.width);
  const auto wy = weights(frame.height, to.height);
  // Rows first: height x to.width x 3.
  std::vector<double> rows(std::size_t{frame.height} * to.width * 3);
  for (std::uint32_t y = 0; y < frame.height; ++y)
    for (std::uint32_t o = 0; o < to.width; ++o)
      for (std::size_t k = 0; k < wx[o].second.size(); ++k) {
        const std::uint8_t* p = &frame.bgrx[(std::size_t{y} * frame.width + wx[o].first + k) * 4];
        double* r = &rows[(std::size_t{y} * to.width + o) * 3];
        for (int c = 0; c < 3; ++c) r[c] += wx[o].second[k] * p[2 - c];
      }
  std::vector<double> out(pixels_of(to) * 3);
  for (std::uint32_t o = 0; o < to.height; ++o)
    for (std::size_t k = 0; k < wy[o].second.size(); ++k) {
      const double* r = &rows[(wy[o].first + k) * to.width * 3];
      double* d = &out[std::size_t{o} * to.width * 3];
      for (std::size_t i = 0; i < std::size_t{to.width} * 3; ++i) d[i] += wy[o].second[k] * r[i];
    }
  return out;
}

// `pixel_bytes` 3 for RGB, 4 for blue-green-red-x.
double psnr(const std::vector<double>& ideal, const std::vector<std::uint8_t>& got,
            int pixel_bytes) {
  double sum = 0;
  const std::size_t pixels = ideal.size() / 3;
  for (std::size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) {
      const int at = pixel_bytes == 3 ? c : 2 - c;
      const double d =
          ideal[i * 3 + static_cast<std::size_t>(c)] -
          got[i * static_cast<std::size_t>(pixel_bytes) + static_cast<std::size_t>(at)];
      sum += d * d;
    }
  const double mse = sum / static_cast<double>(ideal.size());
  return 10 * std::log10(255.0 * 255.0 / mse);
}

void BM_Quality(benchmark::State& state) {
  const PixelSize from{static_cast<std::uint32_t>(state.range(0)),
                       static_cast<std::uint32_t>(state.range(1))};
  const PixelSize to = screen::scaled_size(from.width, from.height);
  const Image& frame = frame_of(from);
  std::vector<std::uint8_t> before(pixels_of(to) * 3), after(pixels_of(to) * 4);
  for (auto _ : state) {
    stb_triangle(rgb_of(frame).data(), from, before.data(), to);
    if (!screen::scale_bgrx(frame.bgrx.data(), from, after.data(), to))
      state.SkipWithError("scale");
  }
  const auto ideal = area_average(frame, to);
  state.counters["psnr_before_dB"] = psnr(ideal, before, 3);
  state.counters["psnr_after_dB"] = psnr(ideal, after, 4);
  state.SetLabel(std::to_string(to.width) + "x" + std::to_string(to.height));
}
BENCHMARK(BM_Quality)
    ->Args({3840, 2160})
    ->Args({2560, 1440})
    ->Args({3440, 1440})
    ->Args({3000, 2000})
    ->Args({2880, 1800})
    ->Args({5120, 2880})
    ->Args({7680, 4320})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
