#include "screen/picture.h"

#include <jpeglib.h>
#include <libyuv/scale_argb.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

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

namespace {

// libyuv's "ARGB" is the screen's byte order: blue, green, red, then the unused byte.
bool yuv_scale(const std::uint8_t* from, std::uint32_t from_stride, PixelSize from_size,
               std::uint8_t* to, PixelSize to_size) {
  return libyuv::ARGBScale(from, static_cast<int>(from_stride), static_cast<int>(from_size.width),
                           static_cast<int>(from_size.height), to,
                           static_cast<int>(to_size.width) * 4, static_cast<int>(to_size.width),
                           static_cast<int>(to_size.height), libyuv::kFilterBox) == 0;
}

bool fits(PixelSize size) {
  return size.width > 0 && size.height > 0 && size.width <= INT_MAX / 4 &&
         size.height <= INT_MAX;
}

}  // namespace

bool scale_bgrx(const std::uint8_t* bgrx, PixelSize from, std::uint8_t* out, PixelSize to) {
  if (!fits(from) || !fits(to) || to.width > INT_MAX / 8 || to.height > INT_MAX / 2)
    return false;
  // libyuv's box filter averages 2 x 2 pixels for an exact factor of 2, but samples any other
  // factor bilinearly, from two source pixels per output pixel: above a factor of 1.5 that
  // skips pixels and fine text aliases. So halve exactly while more than a factor of 2 remains
  // on both sides (an odd last column or row of such a step is left out: less than a pixel of
  // the result); a factor left between 1.5 and 2 is interpolated up to twice the result (which
  // skips nothing) and then halved exactly. Against an exact area average this comes closer
  // than the bilinear step alone; below 1.5 the bilinear step is the closer one.
  // Left uninitialised: each step writes every byte it reads back.
  std::unique_ptr<std::uint8_t[]> buffers[2];
  int next = 0;
  const std::uint8_t* source = bgrx;
  std::uint32_t stride = from.width * 4;
  PixelSize size = from;
  const auto step = [&](PixelSize input, PixelSize output) {
    buffers[next] =
        std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{output.width} * output.height * 4);
    if (!yuv_scale(source, stride, input, buffers[next].get(), output)) return false;
    source = buffers[next].get();
    stride = output.width * 4;
    size = output;
    next ^= 1;
    return true;
  };
  while (size.width > 2 * to.width && size.height > 2 * to.height)
    if (!step({size.width & ~1u, size.height & ~1u}, {size.width / 2, size.height / 2}))
      return false;
  const PixelSize twice{2 * to.width, 2 * to.height};
  if (size != twice && 2 * std::uint64_t{size.width} > 3 * std::uint64_t{to.width} &&
      2 * std::uint64_t{size.height} > 3 * std::uint64_t{to.height})
    if (!step(size, twice)) return false;
  return yuv_scale(source, stride, size, out, to);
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
bool encode_into(const std::uint8_t* bgrx, PixelSize size, int quality, unsigned char** buffer,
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
  // libjpeg-turbo reads the screen's pixels as they are and converts them to YCbCr itself.
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&info);  // JFIF marker, Huffman-coded baseline
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(size.width) * 4;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgrx + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

std::optional<std::string> encode_jpeg(const std::uint8_t* bgrx, PixelSize size, int quality,
                                       std::vector<std::uint8_t>& jpeg) {
  if (size.width == 0 || size.height == 0 || size.width > JPEG_MAX_DIMENSION ||
      size.height > JPEG_MAX_DIMENSION)
    return "JPEG encoding failed: " + std::to_string(size.width) + " x " +
           std::to_string(size.height) + " pixels";
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  JpegError error{};
  const bool ok = encode_into(bgrx, size, quality, &buffer, &length, error);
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
  // The grabbed pixels go to the encoder as they are; only a scaled picture needs a buffer.
  const PixelSize target = scaled_size(size.width, size.height);
  const std::uint8_t* picture = frame.bgrx.data();
  std::unique_ptr<std::uint8_t[]> scaled;  // the scaler writes every byte
  if (target != size) {
    scaled = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(target.width) *
                                                            target.height * 4);
    if (!scale_bgrx(frame.bgrx.data(), size, scaled.get(), target))
      return {std::nullopt, "image scaling failed"};
    picture = scaled.get();
  }
  std::vector<std::uint8_t> jpeg;
  if (auto error = encode_jpeg(picture, target, kJpegQuality, jpeg))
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
