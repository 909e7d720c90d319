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
#include <system_error>
#include <thread>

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

bool fits(PixelSize size) {
  return size.width > 0 && size.height > 0 && size.width <= INT_MAX / 8 &&
         size.height <= INT_MAX / 2;
}

// libyuv's box filter averages 2 x 2 pixels for an exact factor of 2, but samples any other
// factor bilinearly, from two source pixels per output pixel: above a factor of 1.5 that skips
// pixels and fine text aliases. So the scaler makes the last step an exact halving from twice
// the result whenever the factor is above 1.5. Twice the result is reached by exact halvings
// while more than a factor of 3 remains (an odd last column or row of such a step is left out:
// less than a pixel of the result), then one bilinear step of at most 1.5 down, or, for a
// factor between 1.5 and 2, one bilinear step up (which skips nothing). A factor of at most
// 1.5 is one bilinear step. Against an exact area average each of these comes closer than the
// other ways tried (the bench's quality rows).
// libyuv's "ARGB" is the screen's byte order: blue, green, red, then the unused byte.
class Scaler {
 public:
  // The steps before the last one; false on failure.
  bool prepare(const std::uint8_t* bgrx, PixelSize from, PixelSize to) {
    if (!fits(from) || !fits(to)) return false;
    source_ = bgrx;
    stride_ = from.width * 4;
    size_ = from;
    to_ = to;
    const PixelSize twice{2 * to.width, 2 * to.height};
    while (size_.width > twice.width && size_.height > twice.height) {
      if (std::uint64_t{size_.width} * 2 <= std::uint64_t{twice.width} * 3 &&
          std::uint64_t{size_.height} * 2 <= std::uint64_t{twice.height} * 3)
        return step(size_, twice);  // a factor of at most 1.5 to twice the result
      if (!step({size_.width & ~1u, size_.height & ~1u}, {size_.width / 2, size_.height / 2}))
        return false;
    }
    if (size_ != twice && 2 * std::uint64_t{size_.width} > 3 * std::uint64_t{to.width} &&
        2 * std::uint64_t{size_.height} > 3 * std::uint64_t{to.height})
      return step(size_, twice);
    return true;
  }

  // Rows [first, first + count) of the last step, written into the whole result `out`.
  bool rows(std::uint8_t* out, std::uint32_t first, std::uint32_t count) const {
    return libyuv::ARGBScaleClip(source_, static_cast<int>(stride_), static_cast<int>(size_.width),
                                 static_cast<int>(size_.height), out,
                                 static_cast<int>(to_.width) * 4, static_cast<int>(to_.width),
                                 static_cast<int>(to_.height), 0, static_cast<int>(first),
                                 static_cast<int>(to_.width), static_cast<int>(count),
                                 libyuv::kFilterBox) == 0;
  }

 private:
  bool step(PixelSize input, PixelSize output) {
    // Left uninitialised: the step writes every byte.
    buffers_[next_] = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{output.width} *
                                                                     output.height * 4);
    if (libyuv::ARGBScale(source_, static_cast<int>(stride_), static_cast<int>(input.width),
                          static_cast<int>(input.height), buffers_[next_].get(),
                          static_cast<int>(output.width) * 4, static_cast<int>(output.width),
                          static_cast<int>(output.height), libyuv::kFilterBox) != 0)
      return false;
    source_ = buffers_[next_].get();
    stride_ = output.width * 4;
    size_ = output;
    next_ ^= 1;
    return true;
  }

  std::unique_ptr<std::uint8_t[]> buffers_[2];
  int next_ = 0;
  const std::uint8_t* source_ = nullptr;
  std::uint32_t stride_ = 0;
  PixelSize size_, to_;
};

}  // namespace

bool scale_bgrx(const std::uint8_t* bgrx, PixelSize from, std::uint8_t* out, PixelSize to) {
  Scaler scaler;
  return scaler.prepare(bgrx, from, to) && scaler.rows(out, 0, to.height);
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

// Only trivially destructible objects live between setjmp and longjmp here. `restart_rows`:
// a restart marker after every so many rows of 16-pixel blocks, none for 0.
bool encode_into(const std::uint8_t* bgrx, PixelSize size, int quality, int restart_rows,
                 unsigned char** buffer, unsigned long* length, JpegError& error) {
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
  jpeg_set_defaults(&info);  // JFIF marker, Huffman-coded baseline, 16 x 16 blocks (4:2:0)
  jpeg_set_quality(&info, quality, TRUE);
  info.restart_in_rows = restart_rows;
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

std::optional<std::string> encode_strip(const std::uint8_t* bgrx, PixelSize size, int quality,
                                        int restart_rows, std::vector<std::uint8_t>& jpeg) {
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  JpegError error{};
  const bool ok = encode_into(bgrx, size, quality, restart_rows, &buffer, &length, error);
  if (ok) jpeg.assign(buffer, buffer + length);
  std::free(buffer);
  if (!ok) return std::string("JPEG encoding failed: ") + error.message;
  return std::nullopt;
}

// Where a JPEG of libjpeg's own begins its entropy-coded data (just after the start-of-scan
// segment) and where its frame header holds the height; nothing for a file not laid out so.
struct Layout {
  std::size_t scan = 0, height_field = 0;
};
std::optional<Layout> layout_of(const std::vector<std::uint8_t>& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8 || jpeg[jpeg.size() - 2] != 0xff ||
      jpeg[jpeg.size() - 1] != 0xd9)
    return std::nullopt;
  Layout layout;
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    if (jpeg[at] != 0xff) return std::nullopt;
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (marker == 0xc0) layout.height_field = at + 5;  // baseline frame: precision, height, width
    if (marker == 0xda) {
      layout.scan = at + 2 + length;
      if (layout.height_field == 0 || layout.height_field + 2 > layout.scan ||
          layout.scan > jpeg.size() - 2)
        return std::nullopt;
      return layout;
    }
    at += 2 + length;
  }
  return std::nullopt;
}

// The picture is cut into at most four strips of whole 16-row blocks, each scaled (when a scaler
// is given) and encoded on a thread of its own, with a restart interval of one strip. A restart
// marker ends the coded data's dependence on what came before it, so the strips' coded data,
// joined by restart markers under the first strip's headers, is the file one encoder with that
// interval writes. The count does not depend on the machine, so neither does the file.
constexpr std::uint32_t kMaxStrips = 4;

// With a scaler, each strip first scales its rows into `scaled`, which `bgrx` then points to.
std::optional<std::string> encode_in_strips(const std::uint8_t* bgrx, PixelSize size, int quality,
                                            std::vector<std::uint8_t>& jpeg,
                                            const Scaler* scaler = nullptr,
                                            std::uint8_t* scaled = nullptr) {
  if (size.width == 0 || size.height == 0 || size.width > JPEG_MAX_DIMENSION ||
      size.height > JPEG_MAX_DIMENSION)
    return "JPEG encoding failed: " + std::to_string(size.width) + " x " +
           std::to_string(size.height) + " pixels";
  const std::uint32_t blocks = (size.height + 15) / 16;
  std::uint32_t per_strip = (blocks + kMaxStrips - 1) / kMaxStrips;
  // libjpeg caps a restart interval at 65,535 blocks and would then restart inside a strip.
  if (std::uint64_t{per_strip} * ((size.width + 15) / 16) > 65535) per_strip = blocks;
  const std::uint32_t count = (blocks + per_strip - 1) / per_strip;
  const std::size_t stride = std::size_t{size.width} * 4;
  struct Strip {
    std::vector<std::uint8_t> jpeg;
    std::optional<std::string> error;
  };
  std::vector<Strip> strips(count);
  const auto work = [&](std::uint32_t i) {
    const std::uint32_t first = i * per_strip * 16;
    const std::uint32_t rows = std::min(per_strip * 16, size.height - first);
    if (scaler != nullptr && !scaler->rows(scaled, first, rows)) {
      strips[i].error = kScalingFailed;
      return;
    }
    strips[i].error = encode_strip(bgrx + first * stride, {size.width, rows}, quality,
                                   count > 1 ? static_cast<int>(per_strip) : 0, strips[i].jpeg);
  };
  {
    std::vector<std::jthread> threads;
    std::vector<std::uint32_t> here{0};
    for (std::uint32_t i = 1; i < count; ++i) {
      try {
        threads.emplace_back(work, i);
      } catch (const std::system_error&) {
        here.push_back(i);  // no thread to be had: this one does it
      }
    }
    for (const std::uint32_t i : here) work(i);
  }  // every strip is done here
  for (const Strip& strip : strips)
    if (strip.error) return strip.error;
  if (count == 1) {
    jpeg = std::move(strips[0].jpeg);
    return std::nullopt;
  }
  std::vector<Layout> layouts;
  std::size_t total = 2;
  for (const Strip& strip : strips) {
    const auto layout = layout_of(strip.jpeg);
    if (!layout) return std::string("JPEG encoding failed: unexpected file layout");
    layouts.push_back(*layout);
    total += strip.jpeg.size() + 2;
  }
  jpeg.clear();
  jpeg.reserve(total);
  jpeg.insert(jpeg.end(), strips[0].jpeg.begin(), strips[0].jpeg.end() - 2);
  jpeg[layouts[0].height_field] = static_cast<std::uint8_t>(size.height >> 8);
  jpeg[layouts[0].height_field + 1] = static_cast<std::uint8_t>(size.height & 0xff);
  for (std::uint32_t i = 1; i < count; ++i) {
    jpeg.push_back(0xff);
    jpeg.push_back(static_cast<std::uint8_t>(0xd0 + (i - 1) % 8));  // RST0 to RST7 in turn
    const auto& data = strips[i].jpeg;
    jpeg.insert(jpeg.end(), data.begin() + static_cast<std::ptrdiff_t>(layouts[i].scan),
                data.end() - 2);
  }
  jpeg.push_back(0xff);
  jpeg.push_back(0xd9);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> encode_jpeg(const std::uint8_t* bgrx, PixelSize size, int quality,
                                       std::vector<std::uint8_t>& jpeg) {
  return encode_in_strips(bgrx, size, quality, jpeg);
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
  const PixelSize target = scaled_size(size.width, size.height);
  std::vector<std::uint8_t> jpeg;
  std::optional<std::string> error;
  if (target == size) {
    // The grabbed pixels go to the encoder as they are.
    error = encode_in_strips(frame.bgrx.data(), size, kJpegQuality, jpeg);
  } else {
    Scaler scaler;
    if (!scaler.prepare(frame.bgrx.data(), size, target)) return {std::nullopt, kScalingFailed};
    // The last scaling step runs strip by strip beside the encoding. Left uninitialised: each
    // strip's rows are written before they are read.
    const auto scaled = std::make_unique_for_overwrite<std::uint8_t[]>(
        static_cast<std::size_t>(target.width) * target.height * 4);
    error = encode_in_strips(scaled.get(), target, kJpegQuality, jpeg, &scaler, scaled.get());
  }
  if (error) return {std::nullopt, *error};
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
