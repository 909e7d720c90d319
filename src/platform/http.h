#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talven {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// HTTP(S) client. Thread: any worker thread; calls block until the exchange ends.
class Http {
 public:
  virtual ~Http() = default;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // GET; an error text on transport failure, an error status or a body above `max_body_bytes`.
  virtual std::pair<std::optional<HttpResponse>, std::string> get(const std::string& url,
                                                                  const Headers& headers,
                                                                  std::size_t max_body_bytes) = 0;
  // POST of a JSON body with "Content-Type: application/json"; an error text on failure.
  virtual std::optional<std::string> post_json(const std::string& url, const std::string& body) = 0;
};

// The libcurl client with its default settings.
Http& curl_http();

}  // namespace talven
