#pragma once
#include <optional>
#include <string>
#include <string_view>

// One check per decoder of outside input. Each feeds the bytes through the function the program
// uses and returns what went wrong beyond a crash (a broken round trip, a reply missing or
// doubled, a result a plain reference disagrees with), or none. The fuzz targets abort on a
// failure; the unit tier runs the seed and regression inputs through the same checks.
namespace talven::fuzz {

using Failure = std::optional<std::string>;

// preferences.json: what reads must write and read back equal.
Failure check_prefs(std::string_view input);
// The update feed: a usable feed names a plain version and a bare file name, and reads back the
// same from its two lines.
Failure check_manifest(std::string_view input);
// Signature files (and public keys): only the one true signature of the message is valid.
Failure check_signature(std::string_view input);
// Links of the program's scheme and pasted sign-in links: a token found is a valid token taken
// from the text.
Failure check_links(std::string_view input);
// Service addresses: is_service_url agrees with a plain check of the parsed parts.
Failure check_service_url(std::string_view input);
// Language codes: a code that names a language names it again through its own code.
Failure check_lang(std::string_view input);
// Window titles and process names ("process\ntitle"): classified without failing, consistently.
Failure check_window(std::string_view input);
// Query strings (the call prompt's address, form bodies): decoding what was encoded gives it back.
Failure check_query(std::string_view input);
// The single-instance hand-over line, then the arguments as a second start reads them.
Failure check_hand_over(std::string_view input);
// Page messages: a message with a usable id gets exactly one reply, one without gets none, and no
// path falls through to the guard for an exception.
Failure check_page_message(std::string_view input);

}  // namespace talven::fuzz
