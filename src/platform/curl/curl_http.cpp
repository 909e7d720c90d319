/*
 * Carries out the requests of Http over libcurl: a bounded fetch into memory, a JSON post and a
 * download into a file. Each call builds its own easy handle, gives it the shared limits through
 * `set_common`, and adds its own options and write callback. `get` and `download` then run through
 * `perform_cancellable`, while `post_json` blocks in libcurl until the transfer ends. A write
 * callback stops a transfer by returning zero and notes in its struct when a limit or a failed
 * write was the reason. Callers look at those notes and at the cancel flag before libcurl's own
 * code, which would only say that writing failed.
 */
#include "platform/curl/curl_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/os.h"

namespace talven::curl_adapter {

namespace {

// Longest wait between two looks at the cancel request when nothing else wakes the download.
constexpr int kPollMs = 5'000;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Collects a response in memory; a `limit` of 0 means no limit. `too_large` lets the caller tell
// an exceeded limit from other write errors.
struct Body {
  std::string data;
  std::size_t limit = 0;
  bool too_large = false;
};

// Appends one chunk, or refuses it whole: with a limit of 100 and 90 bytes held, a chunk of 20
// sets `too_large` and nothing of it is kept.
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

// Builds libcurl's linked list of "name: value" lines. The caller must keep the result alive until
// the transfer is over, since libcurl stores the pointer and does not copy the list.
List header_list(const Http::Headers& headers) {
  List list;
  for (const auto& [name, value] : headers) {
    curl_slist* grown = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (grown == nullptr) break;  // out of memory: send what fits
    // Appending to a non-empty list returns the same head, so `reset` alone would free the list it
    // is about to own. Ownership is let go first, and only after the append has succeeded, so a
    // failure still leaves the earlier lines owned.
    list.release();
    list.reset(grown);
  }
  return list;
}

constexpr std::string_view kSetupFailed = "cannot set up an HTTP request";

// The protocols a request may use, and those its redirects may use. A libcurl that refuses either
// option fails the request: without them it would follow any redirect.
bool set_protocols(CURL* easy, RedirectRule redirects) {
  // For an https address the redirect set is https alone; for an http address it is both, so a hop
  // from http to https still works.
  const bool https_only = redirects == RedirectRule::HttpsOnly;
#if CURL_AT_LEAST_VERSION(7, 85, 0)
  return curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https") ==
             CURLE_OK;
#else
  // The bit-mask options, deprecated since 7.85.
  const long web = static_cast<long>(CURLPROTO_HTTP) | static_cast<long>(CURLPROTO_HTTPS);
  return curl_easy_setopt(easy, CURLOPT_PROTOCOLS, web) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS,
                          https_only ? static_cast<long>(CURLPROTO_HTTPS) : web) == CURLE_OK;
#endif
}

// Settings every request shares: only web addresses (a hostile "file:" or "smb:" address or
// redirect goes nowhere), no redirect from https to http, a bounded connect, a stalled transfer
// ends, a bounded chain of redirects, and no signals from name resolution in threads. False when
// libcurl refused one: a request without its limits could wait forever, so it is not sent.
bool set_common(CURL* easy, const std::string& url, curl_slist* headers, const CurlLimits& limits) {
  // The chain stops at the first option refused. libcurl copies the URL string, but `headers` must
  // outlive the transfer. The connect limit is passed in milliseconds and the low-speed time in
  // whole seconds, as each option expects.
  return curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
         set_protocols(easy, redirect_rule(url)) &&
         curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                          static_cast<long>(limits.connect.count())) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second) ==
             CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                          static_cast<long>(limits.low_speed_time.count())) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_MAXREDIRS, limits.max_redirects) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
}

std::string status_text(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return "HTTP status " + std::to_string(status);
}

std::string too_large_text(std::uint64_t limit) {
  return "response larger than " + std::to_string(limit) + " bytes";
}

// Where a download's bytes go, and why it stopped early.
struct FileSink {
  CURL* easy = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t written = 0;
  std::uint64_t limit = 0;
  // Points to the caller's token, as `progress` does to the caller's function; both must stay
  // valid while the transfer runs.
  const std::stop_token* cancel = nullptr;
  const Http::Progress* progress = nullptr;
  bool too_large = false;
  bool write_failed = false;
};

// Writes one chunk to the file and reports progress, on the thread that called `download`. Any
// return other than the chunk's size makes libcurl end the transfer.
std::size_t on_file_data(char* ptr, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const std::size_t n = size * count;
  if (sink->cancel->stop_requested()) return 0;
  // `written` never passes `limit`, so the subtraction cannot wrap, whereas adding `n` to
  // `written` could for a very large limit. With a limit of 100 and 90 written, a chunk of 20
  // exceeds the 10 left and is refused.
  if (n > sink->limit - sink->written) {
    sink->too_large = true;
    return 0;
  }
  if (std::fwrite(ptr, 1, n, sink->file) != n) {
    sink->write_failed = true;
    return 0;
  }
  sink->written += n;
  if (*sink->progress) {
    // libcurl gives -1 when the server announced no length; the progress function then gets a
    // total of 0, meaning unknown.
    curl_off_t total = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*sink->progress)(sink->written, total > 0 ? static_cast<std::uint64_t>(total) : 0);
  }
  return n;
}

// Runs one transfer on a multi handle so that a cancel request can wake the wait at once,
// rather than waiting for the next byte or libcurl's once-a-second progress call.
CURLcode perform_cancellable(CURL* easy, const std::stop_token& cancel, bool& cancelled) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  {
    // Runs on the thread that requests the stop, or right here if the stop came earlier;
    // `curl_multi_wakeup` may be called from another thread. The enclosing block destroys the
    // callback, waiting for a running one, before the multi handle is cleaned up.
    std::stop_callback wake(cancel, [m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (running != 0) {
      if (cancel.stop_requested()) {
        cancelled = true;
        break;
      }
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      // No wait once the transfer is done, or the finished result would be held up for as long as
      // `kPollMs`.
      if (running != 0 && curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
    }
  }
  // The transfer's own result arrives as a message, not from `curl_multi_perform`. It has to be
  // copied before the easy handle is removed, which makes the message invalid.
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left))
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  // A stop seen by the write callback ends the transfer as a write error and leaves the loop
  // normally; this turns it into a cancellation. A stop that arrives just as the transfer
  // completes counts as one too.
  if (cancel.stop_requested()) cancelled = true;
  // Detaches the easy handle before the multi handle goes; the callers still query it for the
  // status.
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

RedirectRule redirect_rule(const std::string& url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  char* scheme = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr)
    return RedirectRule::HttpsOnly;
  const bool http = curl_strequal(scheme, "http") != 0;
  // The scheme string was allocated by libcurl and belongs to this function.
  curl_free(scheme);
  return http ? RedirectRule::HttpOrHttps : RedirectRule::HttpsOnly;
}

CurlHttp::CurlHttp(CurlLimits limits) : limits_(limits) {
  static std::once_flag once;
  // Instances constructed at the same time wait here until the one initialisation has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::pair<std::optional<HttpResponse>, std::string> CurlHttp::get(const std::string& url,
                                                                  const Headers& headers,
                                                                  std::size_t max_body_bytes,
                                                                  std::stop_token cancel) {
  Easy easy(curl_easy_init());
  if (!easy) return {std::nullopt, "cannot start an HTTP request"};
  const List list = header_list(headers);
  Body body{{}, max_body_bytes, false};
  if (!set_common(easy.get(), url, list.get(), limits_) ||
      curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS,
                       static_cast<long>(limits_.get_timeout.count())) != CURLE_OK)
    return {std::nullopt, std::string(kSetupFailed)};
  curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  bool cancelled = false;
  const CURLcode code = perform_cancellable(easy.get(), cancel, cancelled);
  // Cancellation comes first because a cancelled transfer can carry either a success code or a
  // write error.
  if (cancelled) return {std::nullopt, "cancelled"};
  if (body.too_large) return {std::nullopt, too_large_text(max_body_bytes)};
  if (code != CURLE_OK) return {std::nullopt, curl_easy_strerror(code)};
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // A status of 400 or more is an error even though the transfer succeeded; its body has been read
  // by then and is dropped. Lower ones reach the caller with their status.
  if (status >= 400) return {std::nullopt, status_text(easy.get())};
  return {HttpResponse{status, std::move(body.data)}, {}};
}

std::optional<std::string> CurlHttp::post_json(const std::string& url, const std::string& body) {
  Easy easy(curl_easy_init());
  if (!easy) return "cannot start an HTTP request";
  const List list = header_list({{"Content-Type", "application/json"}});
  // Takes the reply, which is then discarded; without a write callback libcurl would print it to
  // standard output.
  Body sink;
  if (!set_common(easy.get(), url, list.get(), limits_)) return std::string(kSetupFailed);
  // libcurl reads the body in place, so it must stay unchanged until the call below returns. The
  // explicit size lets it contain zero bytes.
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(easy.get());
  // Only a failed transfer is reported; the status the server answered with is not examined.
  if (code != CURLE_OK) return curl_easy_strerror(code);
  return std::nullopt;
}

DownloadResult CurlHttp::download(const std::string& url, const Headers& headers,
                                  const std::filesystem::path& destination, std::uint64_t max_bytes,
                                  std::stop_token cancel, const Progress& progress) {
  Easy easy(curl_easy_init());
  if (!easy) return {0, "cannot start an HTTP request"};
  os::File file = os::open_for_writing(destination, os::OpenMode::Replace);
  if (!file) return {0, "cannot write " + destination.string()};

  const List list = header_list(headers);
  FileSink sink{easy.get(), file.get(), 0, max_bytes, &cancel, &progress};
  if (!set_common(easy.get(), url, list.get(), limits_)) {
    // Closed before removal, because Windows normally refuses to delete a file that is still open.
    file.reset();
    std::error_code ec;
    std::filesystem::remove(destination, ec);
    return {0, std::string(kSetupFailed)};
  }
  curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
  // An error page is not the file: fail before its body is written.
  curl_easy_setopt(easy.get(), CURLOPT_FAILONERROR, 1L);
  // An announced length above the limit fails before the first byte.
  curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(
                       std::min<std::uint64_t>(max_bytes, std::numeric_limits<curl_off_t>::max())));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_file_data);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);

  bool cancelled = false;
  const CURLcode code = perform_cancellable(easy.get(), cancel, cancelled);
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);

  std::optional<std::string> error;
  // The specific causes go before the general code: a refused chunk or a failed write also shows
  // up as a libcurl write error, whose text would hide the real reason.
  if (cancelled)
    error = "cancelled";
  else if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
    error = too_large_text(max_bytes);
  else if (sink.write_failed)
    error = "cannot write " + destination.string();
  else if (code == CURLE_HTTP_RETURNED_ERROR || status >= 400)
    error = status_text(easy.get());
  else if (code != CURLE_OK)
    error = curl_easy_strerror(code);
  // A full disk may only show when the last buffered bytes are flushed.
  if (std::fclose(file.release()) != 0 && !error) error = "cannot write " + destination.string();
  // Any failure, a failed close included, discards the partial file and reports 0 bytes. A failed
  // removal is ignored so that the first error is the one returned.
  if (error) {
    std::error_code ec;
    std::filesystem::remove(destination, ec);
    return {0, std::move(error)};
  }
  return {sink.written, std::nullopt};
}

}  // namespace talven::curl_adapter
