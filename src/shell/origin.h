#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "util/url.h"

// The service origin, the addresses that belong to it, and where the local pages live.
namespace talven::shell {

// The origin and its sister with or without "www." (only for a host with a dot and some
// character other than a digit or a dot, and only when the sister is a valid host).
std::vector<std::string> derive_service_origins(std::string_view service_origin);
// The build's service origin and its list.
const std::string& service_origin();
const std::vector<std::string>& service_origins();

// Whether the URL's origin is one of `origins` (exact text comparison).
bool is_service_url(const Url& url, const std::vector<std::string>& origins);
// The same for a URL text; false for anything that does not parse ("about:blank" included).
bool is_service_url(std::string_view url, const std::vector<std::string>& origins);
bool is_service_url(std::string_view url);

// The program's own pages are served from a scheme of its own.
inline constexpr std::string_view kLocalScheme = "talven-local";
inline constexpr std::string_view kLocalHost = "app";
std::string local_page_url(std::string_view file_and_query);
bool is_local_url(std::string_view url);

}  // namespace talven::shell
