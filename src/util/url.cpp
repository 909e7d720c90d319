/*
 * Splits URLs with libcurl and converts form data by hand. parse_url asks url_scheme for a scheme
 * first, then lets libcurl split the text, lower-cases scheme and host and drops a default port,
 * so origin_of gives the same string with or without that port. is_valid_host runs a host through
 * the same parser.
 */
#include "util/url.h"

#include <curl/curl.h>

#include <memory>

#include "util/text.h"

namespace talven {

namespace {
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A missing part and a failed lookup both come back empty. libcurl allocates the string, so it is
// copied and then released with curl_free.
std::string part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // Reached only when two hex digits follow: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" or
      // "%zz" stays as written.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> url_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  return ascii_lower(text.substr(0, colon));
}

std::optional<Url> parse_url(std::string_view text) {
  const auto scheme = url_scheme(text);
  // Lower-casing keeps the length, so the scheme's size is the position of its colon. "mailto:x"
  // has ":x" there and stops here.
  if (!scheme || text.substr(scheme->size(), 3) != "://") return std::nullopt;
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string copy(text);
  // Without this flag libcurl refuses schemes it has no protocol support for.
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Url url;
  url.scheme = ascii_lower(part(u.get(), CURLUPART_SCHEME));
  url.host = ascii_lower(part(u.get(), CURLUPART_HOST));
  if (url.host.empty()) return std::nullopt;
  url.port = part(u.get(), CURLUPART_PORT);
  // Needs url.scheme set above. "https" with port 443 ends up empty; a scheme without a known
  // default keeps its port.
  if (url.port == default_port(url.scheme)) url.port.clear();
  url.path = part(u.get(), CURLUPART_PATH);
  url.query = part(u.get(), CURLUPART_QUERY);
  url.fragment = part(u.get(), CURLUPART_FRAGMENT);
  url.text = copy;
  return url;
}

std::string origin_of(const Url& url) {
  std::string origin = url.scheme + "://" + url.host;
  if (!url.port.empty()) origin += ":" + url.port;
  return origin;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // Empty pieces are skipped: "a=1&&b" gives ("a", "1") and ("b", ""). The last piece sets start
  // to size + 1, which ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos)
        pairs.emplace_back(form_unescape(pair), std::string());
      else
        pairs.emplace_back(form_unescape(pair.substr(0, eq)), form_unescape(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto escape = [](std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
      // A plain char may be negative, and shifting it would index before the table; as unsigned,
      // byte 0xE9 gives "%E9".
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string query;
  for (const auto& [key, value] : pairs) {
    // Each pair adds at least "=", so the query is empty only before the first one.
    if (!query.empty()) query += '&';
    query += escape(key) + "=" + escape(value);
  }
  return query;
}

bool is_valid_host(std::string_view scheme, std::string_view host) {
  if (host.empty()) return false;
  const auto url = parse_url(std::string(scheme) + "://" + std::string(host) + "/");
  // Comparing with the input rejects text that holds more than a host: "a.com:80" parses to host
  // "a.com", which differs.
  return url && url->host == ascii_lower(host);
}

}  // namespace talven
