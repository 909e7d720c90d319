#pragma once
#include <string>
#include <string_view>

namespace talven {
// Trims Unicode White_Space (no-break spaces, ideographic spaces, line breaks...) from both ends
// of UTF-8 text. Invalid UTF-8 comes out as U+FFFD, which is not white space.
std::string unicode_trim(std::string_view text);
// Lower-cases UTF-8 text with the Unicode default (root locale) full mapping.
std::string unicode_lower(std::string_view text);
}  // namespace talven
