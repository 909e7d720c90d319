#pragma once
#include "platform/http.h"

namespace talven::curl_adapter {

// The HTTP port over libcurl's easy interface. Each call uses its own handle, so calls from
// several threads run side by side. Construct it before starting threads that use it: the first
// instance initialises libcurl for the process.
class CurlHttp final : public Http {
 public:
  CurlHttp();
  std::pair<std::optional<HttpResponse>, std::string> get(const std::string& url,
                                                          const Headers& headers,
                                                          std::size_t max_body_bytes) override;
  std::optional<std::string> post_json(const std::string& url, const std::string& body) override;
  DownloadResult download(const std::string& url, const Headers& headers,
                          const std::filesystem::path& destination, std::uint64_t max_bytes,
                          std::stop_token cancel, const Progress& progress) override;
};

}  // namespace talven::curl_adapter
