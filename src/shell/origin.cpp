#include "shell/origin.h"

#include "build_config.h"
#include "util/text.h"

namespace talven::shell {

std::vector<std::string> derive_service_origins(std::string_view service_origin) {
  std::vector<std::string> origins{std::string(service_origin)};
  const auto url = parse_url(service_origin);
  if (!url) return origins;
  origins.front() = origin_of(*url);
  const std::string& host = url->host;
  const bool has_dot = host.find('.') != std::string::npos;
  const bool only_digits_and_dots = host.find_first_not_of("0123456789.") == std::string::npos;
  if (!has_dot || only_digits_and_dots) return origins;
  Url sister = *url;
  sister.host = host.starts_with("www.") ? host.substr(4) : "www." + host;
  if (!is_valid_host(sister.scheme, sister.host)) return origins;
  origins.push_back(origin_of(sister));
  return origins;
}

const std::string& service_origin() {
  static const std::string origin = derive_service_origins(build::kServiceOrigin).front();
  return origin;
}

const std::vector<std::string>& service_origins() {
  static const std::vector<std::string> origins = derive_service_origins(build::kServiceOrigin);
  return origins;
}

bool is_service_url(const Url& url, const std::vector<std::string>& origins) {
  const std::string origin = origin_of(url);
  for (const auto& candidate : origins)
    if (candidate == origin) return true;
  return false;
}

bool is_service_url(std::string_view url, const std::vector<std::string>& origins) {
  const auto parsed = parse_url(url);
  return parsed && is_service_url(*parsed, origins);
}

bool is_service_url(std::string_view url) { return is_service_url(url, service_origins()); }

std::string local_page_url(std::string_view file_and_query) {
  return std::string(kLocalScheme) + "://" + std::string(kLocalHost) + "/" +
         std::string(file_and_query);
}

bool is_local_url(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && parsed->scheme == kLocalScheme && parsed->host == kLocalHost;
}

}  // namespace talven::shell
