#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/window_list.h"

// The screen picture the page reads: one monitor, scaled down to at most 1920 pixels on its
// longer side, as a JPEG data URL.
namespace talven::screen {

inline constexpr std::uint32_t kLongestSide = 1920;
inline constexpr int kJpegQuality = 85;
inline constexpr const char* kDataUrlPrefix = "data:image/jpeg;base64,";
inline constexpr const char* kNoScreen = "no screen found";
inline constexpr const char* kScalingFailed = "image scaling failed";

struct PixelSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The data URL, or the failure text the page sees.
struct Picture {
  std::optional<std::string> data_url;
  std::string error;
};

// The primary monitor, else the first; none for an empty list.
std::optional<Monitor> choose_monitor(const std::vector<Monitor>& monitors);

// The size a picture is scaled to. The single-precision factor and the truncations are kept as
// they are, because they decide the last pixel (3440 x 1440 gives 1918 x 803, not 1920 x 804).
PixelSize scaled_size(std::uint32_t width, std::uint32_t height);

// Scales blue-green-red-x pixels (rows of 4 x width bytes, no padding) down: exact 2 x 2
// averages while the factor is 2 or more, then a bilinear step for what is left. False on
// failure.
bool scale_bgrx(const std::uint8_t* bgrx, PixelSize from, std::uint8_t* out, PixelSize to);

// A baseline JFIF file of 8-bit RGB samples read straight from blue-green-red-x pixels (rows of
// 4 x width bytes, no padding), encoded in up to four strips at once with restart markers
// between them; the encoder's description on failure.
std::optional<std::string> encode_jpeg(const std::uint8_t* bgrx, PixelSize size, int quality,
                                       std::vector<std::uint8_t>& jpeg);

// Standard alphabet with padding, no line breaks.
std::string base64(const std::vector<std::uint8_t>& bytes);

// The whole path from a grabbed frame to the data URL.
Picture picture_of(const Image& frame);

// Grabs the chosen monitor and makes its picture. Thread: a worker; it blocks for the grab.
Picture capture_primary_screen(Screens& screens);

}  // namespace talven::screen
