/*
 * Both functions decode UTF-8 into ICU's UTF-16, let ICU classify or map the characters, and
 * encode the result as UTF-8 again.
 */
#include "util/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace talven {

namespace {
icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}
}  // namespace

std::string unicode_trim(std::string_view text) {
  const icu::UnicodeString s = from_utf8(text);
  std::int32_t begin = 0, end = s.length();
  while (begin < end && u_isUWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
  while (end > begin) {
    // Indices count UTF-16 units and end is exclusive, so moveIndex32 steps back over a whole code
    // point, never into the middle of a surrogate pair.
    const std::int32_t last = s.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(s.char32At(last))) break;
    end = last;
  }
  std::string out;
  s.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  std::string out;
  s.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace talven
