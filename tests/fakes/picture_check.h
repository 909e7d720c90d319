/*
 * Strips the data URL's prefix, decodes the rest to JPEG bytes, then turns those into packed RGB
 * pixels and header facts. Bad input comes back as an empty vector or nullopt.
 */
#pragma once
// Reading back the screen picture's data URL in tests: Base64 through libsodium, the JPEG through
// libjpeg. Header only, so the Windows adapter tests can use it without the fakes library.
#include <jpeglib.h>
#include <sodium.h>

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "screen/picture.h"

namespace talven::fakes {

// A decoded JPEG: size and RGB pixels.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  bool progressive = true;
  bool jfif = false;
};

// manager must stay first: the error handler casts libjpeg's pointer to it back to the whole
// struct to reach jump.
struct DecodeError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

inline std::optional<Decoded> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  jpeg_decompress_struct info{};
  DecodeError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr i) {
    std::longjmp(reinterpret_cast<DecodeError*>(i->err)->jump, 1);
  };
  // Set before the first libjpeg call that can fail; info starts zeroed, so destroying it works
  // even if creation failed.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), jpeg.size());
  jpeg_read_header(&info, TRUE);
  // Must follow the header read, which sets a default, and precede the start, which uses it.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  Decoded d;
  d.width = info.output_width;
  d.height = info.output_height;
  d.progressive = info.progressive_mode;
  d.jfif = info.saw_JFIF_marker;
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  while (info.output_scanline < info.output_height) {
    // At width 4, scanline 2 starts at byte 24.
    JSAMPROW row = d.rgb.data() + static_cast<std::size_t>(info.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return d;
}

inline std::vector<std::uint8_t> jpeg_of(const std::string& data_url) {
  const std::string prefix = screen::kDataUrlPrefix;
  if (!data_url.starts_with(prefix)) return {};
  const std::string text = data_url.substr(prefix.size());
  // Four characters give at most three bytes, so this is room enough until length trims it.
  std::vector<std::uint8_t> bytes(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  bytes.resize(length);
  return bytes;
}

}  // namespace talven::fakes
