#include "shell/deep_link.h"

#include "app_info.h"
#include "util/url.h"

namespace talven::shell {

bool is_valid_token(std::string_view token) {
  if (token.size() < 20 || token.size() > 200) return false;
  for (const char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> sign_in_token_of_link(std::string_view link) {
  const auto url = parse_url(link);
  if (!url || url->scheme != kLinkScheme || url->host != "signin" || url->query.empty())
    return std::nullopt;
  std::string_view query = url->query;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    // An empty "token=" is passed over; the first pair with something after it decides.
    if (pair.starts_with("token=") && pair.size() > 6) {
      const std::string_view token = pair.substr(6);
      if (is_valid_token(token)) return std::string(token);
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> deep_link_in_arguments(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return std::nullopt;
  const auto url = parse_url(arguments[1]);
  if (!url || url->scheme != kLinkScheme) return std::nullopt;
  return arguments[1];
}

}  // namespace talven::shell
