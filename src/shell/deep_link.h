#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talven::shell {

// A sign-in token: 20 to 200 ASCII letters, digits, "-" or "_".
bool is_valid_token(std::string_view token);
// The token of a program link "talven://signin?...token=<token>...", when the first pair longer
// than "token=" that begins with it carries a valid token.
std::optional<std::string> sign_in_token_of_link(std::string_view link);
// The token of a pasted service link: once white space (Unicode) is trimmed from both ends, a URL
// on one of `service_origins` whose path is exactly "/auth/verify" and whose whole query is
// "token=<token>".
std::optional<std::string> token_of_pasted_link(std::string_view value,
                                                const std::vector<std::string>& service_origins);
// The link a second start hands over: exactly one argument after the program path, parsing as a
// URL of the program's scheme.
std::optional<std::string> deep_link_in_arguments(const std::vector<std::string>& arguments);

}  // namespace talven::shell
