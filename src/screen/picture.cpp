#include "screen/picture.h"

#include <jpeglib.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// The well-kept single-file resampler from Debian's libstb-dev; its implementation is compiled
// here only.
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
#endif
#include <stb/stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace talven::screen {

std::optional<Monitor> choose_monitor(const std::vector<Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  for (const Monitor& m : monitors)
    if (m.primary) return m;
  return monitors.front();
}

PixelSize scaled_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longest = std::max(width, height);
  if (longest <= kLongestSide) return {width, height};
  const float s = static_cast<float>(kLongestSide) / static_cast<float>(longest);
  const auto tw = static_cast<std::uint32_t>(static_cast<float>(width) * s);
  const auto th = static_cast<std::uint32_t>(static_cast<float>(height) * s);
  const double ratio = std::min(static_cast<double>(tw) / static_cast<double>(width),
                                static_cast<double>(th) / static_cast<double>(height));
  const auto side = [&](std::uint32_t n) {
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(n * ratio)));
  };
  return {side(width), side(height)};
}

void bgrx_to_rgb(const std::uint8_t* bgrx, std::size_t pixels, std::uint8_t* rgb) {
  for (std::size_t i = 0; i < pixels; ++i, bgrx += 4, rgb += 3) {
    rgb[0] = bgrx[2];
    rgb[1] = bgrx[1];
    rgb[2] = bgrx[0];
  }
}

bool resize_rgb(const std::uint8_t* rgb, PixelSize from, std::uint8_t* out, PixelSize to) {
  // Linear colour space: the filter weighs the stored values as they are.
  return stbir_resize_uint8_generic(rgb, static_cast<int>(from.width),
                                    static_cast<int>(from.height), 0, out,
                                    static_cast<int>(to.width), static_cast<int>(to.height), 0, 3,
                                    STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                    STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR,
                                    nullptr) == 1;
}

namespace {

// libjpeg reports errors by calling error_exit, which must not return; it jumps back to the
// encoder with the message kept.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_jpeg_error(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Only trivially destructible objects live between setjmp and longjmp here.
bool encode_into(const std::uint8_t* rgb, PixelSize size, int quality, unsigned char** buffer,
                 unsigned long* length, JpegError& error) {
  jpeg_compress_struct info{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = on_jpeg_error;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, buffer, length);
  info.image_width = size.width;
  info.image_height = size.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);  // JFIF marker, Huffman-coded baseline
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(size.width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

std::optional<std::string> encode_jpeg(const std::uint8_t* rgb, PixelSize size, int quality,
                                       std::vector<std::uint8_t>& jpeg) {
  if (size.width == 0 || size.height == 0 || size.width > JPEG_MAX_DIMENSION ||
      size.height > JPEG_MAX_DIMENSION)
    return "JPEG encoding failed: " + std::to_string(size.width) + " x " +
           std::to_string(size.height) + " pixels";
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  JpegError error{};
  const bool ok = encode_into(rgb, size, quality, &buffer, &length, error);
  if (ok) jpeg.assign(buffer, buffer + length);
  std::free(buffer);
  if (!ok) return std::string("JPEG encoding failed: ") + error.message;
  return std::nullopt;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string text(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kVariant);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

Picture picture_of(const Image& frame) {
  const PixelSize size{frame.width, frame.height};
  const std::size_t pixels = static_cast<std::size_t>(size.width) * size.height;
  if (pixels == 0 || frame.bgrx.size() < pixels * 4)
    return {std::nullopt, "image construction failed: " + std::to_string(frame.bgrx.size()) +
                              " bytes for " + std::to_string(size.width) + " x " +
                              std::to_string(size.height) + " pixels"};
  std::vector<std::uint8_t> rgb(pixels * 3);
  bgrx_to_rgb(frame.bgrx.data(), pixels, rgb.data());
  const PixelSize target = scaled_size(size.width, size.height);
  if (target != size) {
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(target.width) * target.height * 3);
    if (!resize_rgb(rgb.data(), size, scaled.data(), target))
      return {std::nullopt, "image scaling failed"};
    rgb.swap(scaled);
  }
  std::vector<std::uint8_t> jpeg;
  if (auto error = encode_jpeg(rgb.data(), target, kJpegQuality, jpeg))
    return {std::nullopt, *error};
  return {kDataUrlPrefix + base64(jpeg), {}};
}

Picture capture_primary_screen(Screens& screens) {
  std::string error;
  const auto monitors = screens.monitors(error);
  if (!monitors) return {std::nullopt, error};
  const auto monitor = choose_monitor(*monitors);
  if (!monitor) return {std::nullopt, kNoScreen};
  const auto frame = screens.grab(monitor->bounds, error);
  if (!frame) return {std::nullopt, error};
  return picture_of(*frame);
}

}  // namespace talven::screen
