#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talven {

// A parsed absolute URL with an authority (scheme://host...). Parsing is libcurl's URL API.
struct Url {
  std::string scheme;    // lower case
  std::string host;      // lower case; IPv6 hosts keep their brackets
  std::string port;      // explicit, non-default port, or empty
  std::string path;
  std::string query;     // without "?"
  std::string fragment;  // without "#"
  std::string text;      // the URL as given
};

// Parses an absolute URL of any scheme that has a host. None for "about:blank", relative
// references, and anything libcurl refuses.
std::optional<Url> parse_url(std::string_view text);
// The scheme of any absolute URL ("about", "mailto", "https"...), lower case; none if there is none.
std::optional<std::string> url_scheme(std::string_view text);
// "scheme://host[:port]".
std::string origin_of(const Url& url);
// Decodes application/x-www-form-urlencoded pairs: split at "&", key and value at the first "=",
// "+" is a space and %XX a byte.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);
// Encodes pairs as application/x-www-form-urlencoded: unreserved characters stay, a space is "+",
// everything else %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Whether the text is a host that libcurl accepts in a URL of the given scheme.
bool is_valid_host(std::string_view scheme, std::string_view host);

}  // namespace talven
