#include "shell/deep_link.h"

#include "app_info.h"
#include "shell/launch_actions.h"
#include "shell/origin.h"
#include "util/json.h"
#include "util/unicode.h"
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

std::optional<std::string> token_of_pasted_link(std::string_view value,
                                                const std::vector<std::string>& service_origins) {
  // Pasted text often brings spaces, line breaks or no-break spaces from a mail along.
  const auto url = parse_url(unicode_trim(value));
  if (!url || !is_service_url(*url, service_origins) || url->path != "/auth/verify")
    return std::nullopt;
  const std::string_view query = url->query;
  if (query.size() <= 6 || !query.starts_with("token=")) return std::nullopt;
  const std::string_view token = query.substr(6);
  if (!is_valid_token(token)) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> deep_link_in_arguments(const std::vector<std::string>& given) {
  const std::vector<std::string> arguments = arguments_in_effect(given);
  if (arguments.size() != 2) return std::nullopt;
  const auto url = parse_url(arguments[1]);
  if (!url || url->scheme != kLinkScheme) return std::nullopt;
  return arguments[1];
}

std::vector<std::string> ArgumentDeepLinks::start_links() {
  if (const auto link = link_in_(arguments_)) return {*link};
  return {};
}

void ArgumentDeepLinks::subscribe(std::function<void(const std::string&)> handler) {
  handlers_.push_back(std::move(handler));
}

void ArgumentDeepLinks::offer_arguments(const std::vector<std::string>& arguments) {
  const auto link = link_in_(arguments);
  if (!link) return;
  const std::string payload = dump_compact(Json::array({*link}));
  for (const auto& handler : handlers_) handler(payload);
}

}  // namespace talven::shell
