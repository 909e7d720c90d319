#include "update/manifest.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <regex>
#include <vector>

namespace talven::update {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";
// Feeds saved by Windows tools start with one.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kQuotes = "'\"";

std::string_view trim_any(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// The value of the first line that starts with `key` at its very first character.
std::optional<std::string> value_of(const std::vector<std::string_view>& lines,
                                    std::string_view key) {
  for (std::string_view line : lines)
    if (line.starts_with(key))
      return std::string(trim_any(trim_any(line.substr(key.size()), kSpace), kQuotes));
  return std::nullopt;
}

// The version is shown in dialogs before anything is verified, so only plain version text gets
// that far: numbers and dots, and a "-" suffix of letters, digits and dots.
bool version_allowed(std::string_view version) {
  static const std::regex pattern("[0-9]+(\\.[0-9]+){0,3}(-[A-Za-z0-9.]+)?");
  return version.size() <= kMaxVersionChars &&
         std::regex_match(version.begin(), version.end(), pattern);
}

// The name becomes a file in the download folder on every system the program runs on, so
// nothing a file system or the shell reads specially: no folder separators, no drive or stream
// (":"), none of the other characters a Windows file name cannot hold (<>"|?*), no hidden or
// relative name (a leading "." or ".."), no space at either end and no final dot (Windows drops
// those, so the file would not be the one named), no control characters, and valid UTF-8 (a
// Windows path is made from it). Spaces inside and letters of any script are fine.
bool installer_name_allowed(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.front() == ' ' || name.back() == ' ' ||
      name.back() == '.' ||
      name.find_first_of("/\\:<>\"|?*") != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0 || u_iscntrl(c)) return false;
  }
  return true;
}

std::uint64_t part_value(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size() || part.empty()) return 0;
  return value;
}

std::vector<std::uint64_t> version_parts(std::string_view version) {
  version = version.substr(0, version.find('-'));
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto dot = version.find('.');
    parts.push_back(part_value(version.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::variant<UpdateManifest, std::string> read_manifest(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::vector<std::string_view> lines;
  for (;;) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // One carriage return before each line feed: Windows line ends read the same.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  auto version = value_of(lines, "version:");
  auto installer = value_of(lines, "path:");
  if (!version || !installer || !version_allowed(*version) || !installer_name_allowed(*installer))
    return std::string(kBadFeed);
  return UpdateManifest{std::move(*version), std::move(*installer)};
}

bool is_newer(std::string_view a, std::string_view b) {
  const auto left = version_parts(a);
  const auto right = version_parts(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace talven::update
