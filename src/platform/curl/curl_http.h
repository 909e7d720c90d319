#pragma once
#include <chrono>
#include <string>

#include "platform/http.h"

namespace talven::curl_adapter {

// A server that accepts no connection, TLS handshake included, within this time is unreachable.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
// A transfer that moves less than this many bytes a second, on average over `kLowSpeedTime`,
// has stalled: a suspend, a captive portal that swallows the request, packets dropped after the
// handshake. One byte a second passes any network that still works, however slow.
inline constexpr long kLowSpeedBytesPerSecond = 1;
inline constexpr std::chrono::seconds kLowSpeedTime{30};
// The whole of a `get`, connect and redirects included. Its bodies (the update feed and
// signature) are a few hundred bytes, which take seconds even on a very slow link.
inline constexpr std::chrono::milliseconds kGetTimeout{60'000};
// Enough for an http-to-https hop and a CDN's own redirects; a loop ends here.
inline constexpr long kMaxRedirects = 5;

// The limits above, replaceable so tests can see them take effect without waiting for them.
struct CurlLimits {
  std::chrono::milliseconds connect = kConnectTimeout;
  long low_speed_bytes_per_second = kLowSpeedBytesPerSecond;
  std::chrono::seconds low_speed_time = kLowSpeedTime;
  std::chrono::milliseconds get_timeout = kGetTimeout;
  long max_redirects = kMaxRedirects;
};

// Where a request may be redirected. A request to an https address follows only https
// redirects, so a hostile network or server cannot drop it to plain text (the update feed, the
// signature and the installer all come from an https address); any other address follows http
// and https.
enum class RedirectRule { HttpOrHttps, HttpsOnly };
// The rule for a request to `url`; an address that does not parse gets the strict one.
RedirectRule redirect_rule(const std::string& url);

// The HTTP port over libcurl's easy interface. Each call uses its own handle, so calls from
// several threads run side by side. Construct it before starting threads that use it: the first
// instance initialises libcurl for the process. Every request has the connect, low-speed and
// redirect limits; `get` has the total limit as well (a download's length depends on the line,
// so only a stall or a cancel request ends it early).
class CurlHttp final : public Http {
 public:
  explicit CurlHttp(CurlLimits limits = {});
  std::pair<std::optional<HttpResponse>, std::string> get(const std::string& url,
                                                          const Headers& headers,
                                                          std::size_t max_body_bytes,
                                                          std::stop_token cancel) override;
  std::optional<std::string> post_json(const std::string& url, const std::string& body) override;
  DownloadResult download(const std::string& url, const Headers& headers,
                          const std::filesystem::path& destination, std::uint64_t max_bytes,
                          std::stop_token cancel, const Progress& progress) override;

 private:
  CurlLimits limits_;
};

}  // namespace talven::curl_adapter
