#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace talven {
// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The first `max_code_points` code points of UTF-8 text, never cutting inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_code_points);
// Lower-cases A-Z only.
std::string ascii_lower(std::string_view text);
// Splits at line feeds, dropping one carriage return before each feed and an empty piece after
// the last feed.
std::vector<std::string> split_lines(std::string_view text);
// Replaces every occurrence of `from` with `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
}  // namespace talven
