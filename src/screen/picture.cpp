#include "screen/picture.h"

#include <jpeglib.h>
#include <libyuv/scale_argb.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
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
// pixels and fine text aliases. So the scaler halves exactly while more than a factor of 2
// remains on both sides (an odd last column or row of such a step is left out: less than a pixel
// of the result); a factor left between 1.5 and 2 is interpolated up to twice the result (which
// skips nothing) and then halved exactly. Against an exact area average this comes closer than
// the bilinear step alone; below 1.5 the bilinear step is the closer one.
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
    while (size_.width > 2 * to.width && size_.height > 2 * to.height)
      if (!step({size_.width & ~1u, size_.height & ~1u}, {size_.width / 2, size_.height / 2}))
        return false;
    const PixelSize twice{2 * to.width, 2 * to.height};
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

// The picture's rows as the encoder asks for them, top to bottom; null when a row cannot be had,
// which stops the encoder.
class Rows {
 public:
  virtual const std::uint8_t* row(std::uint32_t y) = 0;

 protected:
  ~Rows() = default;
};

class WholeRows final : public Rows {
 public:
  WholeRows(const std::uint8_t* bgrx, PixelSize size) : bgrx_(bgrx), stride_(size.width * 4ull) {}
  const std::uint8_t* row(std::uint32_t y) override { return bgrx_ + y * stride_; }

 private:
  const std::uint8_t* bgrx_;
  std::size_t stride_;
};

// Rows that another thread fills band by band while the encoder reads those already done.
class StreamedRows final : public Rows {
 public:
  StreamedRows(const std::uint8_t* bgrx, PixelSize size)
      : bgrx_(bgrx), stride_(size.width * 4ull) {}

  const std::uint8_t* row(std::uint32_t y) override {
    if (y >= seen_) {
      std::unique_lock lock(mutex_);
      more_.wait(lock, [&] { return ready_ > y || failed_; });
      seen_ = ready_;
      if (y >= seen_) return nullptr;
    }
    return bgrx_ + y * stride_;
  }
  // The filling side: rows [0, count) are done, or nothing more will come.
  void done(std::uint32_t count) {
    {
      const std::lock_guard lock(mutex_);
      ready_ = count;
    }
    more_.notify_one();
  }
  void fail() {
    {
      const std::lock_guard lock(mutex_);
      failed_ = true;
    }
    more_.notify_one();
  }

 private:
  const std::uint8_t* bgrx_;
  std::size_t stride_;
  std::uint32_t seen_ = 0;  // the encoder's own copy of ready_
  std::mutex mutex_;
  std::condition_variable more_;
  std::uint32_t ready_ = 0;
  bool failed_ = false;
};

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
enum class Encoded { ok, encoder_failed, rows_missing };

Encoded encode_into(Rows& rows, PixelSize size, int quality, unsigned char** buffer,
                    unsigned long* length, JpegError& error) {
  jpeg_compress_struct info{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = on_jpeg_error;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return Encoded::encoder_failed;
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
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rows.row(info.next_scanline));
    if (row == nullptr) {
      jpeg_destroy_compress(&info);
      return Encoded::rows_missing;
    }
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return Encoded::ok;
}

// The encoder's description, or the scaler's failure text when rows are missing.
std::optional<std::string> encode_rows(Rows& rows, PixelSize size, int quality,
                                       std::vector<std::uint8_t>& jpeg) {
  if (size.width == 0 || size.height == 0 || size.width > JPEG_MAX_DIMENSION ||
      size.height > JPEG_MAX_DIMENSION)
    return "JPEG encoding failed: " + std::to_string(size.width) + " x " +
           std::to_string(size.height) + " pixels";
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  JpegError error{};
  const Encoded result = encode_into(rows, size, quality, &buffer, &length, error);
  if (result == Encoded::ok) jpeg.assign(buffer, buffer + length);
  std::free(buffer);
  if (result == Encoded::encoder_failed)
    return std::string("JPEG encoding failed: ") + error.message;
  if (result == Encoded::rows_missing) return std::string(kScalingFailed);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> encode_jpeg(const std::uint8_t* bgrx, PixelSize size, int quality,
                                       std::vector<std::uint8_t>& jpeg) {
  WholeRows rows(bgrx, size);
  return encode_rows(rows, size, quality, jpeg);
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
    WholeRows rows(frame.bgrx.data(), size);
    error = encode_rows(rows, size, kJpegQuality, jpeg);
  } else {
    Scaler scaler;
    if (!scaler.prepare(frame.bgrx.data(), size, target)) return {std::nullopt, kScalingFailed};
    // The last scaling step runs on a thread of its own, a band of rows ahead of the encoder, so
    // the two overlap. Left uninitialised: the scaler writes every byte before it is read.
    const auto scaled = std::make_unique_for_overwrite<std::uint8_t[]>(
        static_cast<std::size_t>(target.width) * target.height * 4);
    StreamedRows rows(scaled.get(), target);
    const auto fill = [&] {
      constexpr std::uint32_t kBand = 64;  // four rows of the encoder's 16-row blocks
      for (std::uint32_t first = 0; first < target.height; first += kBand) {
        const std::uint32_t count = std::min(kBand, target.height - first);
        if (!scaler.rows(scaled.get(), first, count)) {
          rows.fail();
          return;
        }
        rows.done(first + count);
      }
    };
    {
      std::optional<std::jthread> filler;
      try {
        filler.emplace(fill);
      } catch (const std::system_error&) {
        fill();  // no thread to be had: scale all first, on this one
      }
      error = encode_rows(rows, target, kJpegQuality, jpeg);
    }  // the filler has ended here, before `scaled` goes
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
