#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/http.h"

namespace talven {

namespace {
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string data;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t on_data(char* ptr, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->limit != 0 && body->data.size() + n > body->limit) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, n);
  return n;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlHttp final : public Http {
 public:
  std::pair<std::optional<HttpResponse>, std::string> get(const std::string& url,
                                                          const Headers& headers,
                                                          std::size_t max_body_bytes) override {
    global_init_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return {std::nullopt, "cannot start an HTTP request"};
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto& [name, value] : headers)
      list.reset(curl_slist_append(list.release(), (name + ": " + value).c_str()));
    Body body{{}, max_body_bytes, false};
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(easy.get());
    if (body.too_large) return {std::nullopt, "response larger than " + std::to_string(max_body_bytes) + " bytes"};
    if (code != CURLE_OK) return {std::nullopt, curl_easy_strerror(code)};
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return {std::nullopt, "HTTP status " + std::to_string(status)};
    return {HttpResponse{status, std::move(body.data)}, {}};
  }

  std::optional<std::string> post_json(const std::string& url, const std::string& body) override {
    global_init_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return "cannot start an HTTP request";
    std::unique_ptr<curl_slist, ListDeleter> list(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    Body sink;
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) return curl_easy_strerror(code);
    return std::nullopt;
  }
};
}  // namespace

Http& curl_http() {
  static CurlHttp http;
  return http;
}

}  // namespace talven
