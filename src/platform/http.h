#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace talven {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The outcome of a download: the bytes written, or an error text (then nothing is left on disk).
struct DownloadResult {
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
};

// HTTP(S) client. Thread: any worker thread, several at once; every call blocks until its
// exchange ends. Only http and https addresses are fetched, a few redirects are followed, and no
// call waits forever: a server that does not accept the connection within a few seconds, or a
// transfer that stalls (next to no bytes for half a minute), fails the call. No call throws,
// whatever the address or the server sends.
class Http {
 public:
  virtual ~Http() = default;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Bytes received so far and the announced length (0 when the server did not say), reported on
  // the calling thread as data arrives.
  using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

  // GET of a small body, which must arrive within a minute; an error text on transport failure,
  // an error status, a body above `max_body_bytes`, that time running out or a `cancel`
  // request ("cancelled"). A cancel request ends the call promptly even while the server sends
  // nothing.
  virtual std::pair<std::optional<HttpResponse>, std::string> get(const std::string& url,
                                                                  const Headers& headers,
                                                                  std::size_t max_body_bytes,
                                                                  std::stop_token cancel) = 0;
  // POST of a JSON body with "Content-Type: application/json"; an error text on failure.
  virtual std::optional<std::string> post_json(const std::string& url, const std::string& body) = 0;

  // GET streamed into `destination` (created or truncated) as the bytes arrive, so large files
  // never sit in memory. Fails, and removes what was written, when: the file cannot be written,
  // the status is 400 or above, the body would exceed `max_bytes` (checked before each write,
  // so the file never holds more), `cancel` is requested, or the transfer breaks. A cancel
  // request ends the call promptly even while the server sends nothing.
  virtual DownloadResult download(const std::string& url, const Headers& headers,
                                  const std::filesystem::path& destination, std::uint64_t max_bytes,
                                  std::stop_token cancel, const Progress& progress) = 0;
};

}  // namespace talven
