#pragma once
// Text at the Win32 boundary: the system speaks UTF-16, the program UTF-8.
#include <string>
#include <string_view>

namespace talven::windows {

// UTF-16 from the system to UTF-8. Lossy by design: an unpaired surrogate (window titles may
// hold one) becomes U+FFFD instead of failing the whole text.
std::string to_utf8(std::wstring_view text);

// UTF-8 to UTF-16 for the system; invalid bytes become U+FFFD.
std::wstring to_wide(std::string_view text);

// The system's own description of an error code (FormatMessageW), without the trailing line
// break; "error <code>" when the system has none.
std::string system_message(unsigned long code);

}  // namespace talven::windows
