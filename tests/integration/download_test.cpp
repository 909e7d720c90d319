// Downloads and small requests over real HTTP from a small server on loopback: the limits, errors
// and cancelling, and the updater's checks against a server that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fakes.h"
#include "platform/curl/curl_http.h"
#include "shell/app_state.h"
#include "update/updater.h"

namespace talven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = 300'000;
constexpr std::uint64_t kHugeBytes = 256ull << 20;  // far more than any socket buffer holds

// Bytes of the served file; not a repeating pattern of a power of two, so a dropped or doubled
// chunk shows in the comparison.
std::string file_content(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return text;
}

// Serves, one thread per connection:
//   /file      the 300,000-byte file with its length
//   /huge      256 MiB without a length, counting what the socket accepted
//   /declared  a length of 256 MiB announced, then the bytes
//   /stall     the first 1,000 bytes of a longer file, then 10 s of silence
//   /silent/…  nothing at all: the request is read, then 20 s of silence
//   /trickle   a long body, one byte every 100 ms for 20 s
//   /loop/N    a redirect to /loop/N+1, up to /loop/20, which answers
//   /hop/http  a redirect to this server's /file by its full http address
//   /hop/file  a redirect to a file: address
//   /feed/latest.yml  an update feed naming setup.run, whose signature (/feed/setup.run.vsig)
//              is silent like /silent/…
//   anything else: 404 with a small error page
class FileServer {
 public:
  FileServer() {
    fd_ = fakes::bind_loopback(port_);
    EXPECT_GE(fd_, 0);
    ::listen(fd_, 8);
    acceptor_ = std::jthread([this] { accept_loop(); });
  }
  ~FileServer() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::vector<std::jthread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    // Joined without the lock: a stalled connection needs it to see `ending_`.
    for (auto& t : connections) t.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Bytes of /huge the kernel accepted before the client went away.
  std::uint64_t huge_bytes_sent() const { return huge_sent_.load(); }
  // Requests read and left unanswered so far.
  int silent_requests() const { return silent_.load(); }
  int loop_requests() const { return loops_.load(); }

 private:
  void accept_loop() {
    while (true) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, client] { serve(client); });
    }
  }
  static bool send_all(int client, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void serve(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto path_start = request.find(' ') + 1;
    const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
    const std::string file = file_content(kFileBytes);
    if (path == "/file") {
      send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) +
                           "\r\nConnection: close\r\n\r\n" + file);
    } else if (path == "/huge" || path == "/declared") {
      std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      if (path == "/declared") head += "Content-Length: " + std::to_string(kHugeBytes) + "\r\n";
      send_all(client, head + "\r\n");
      const std::string chunk = file.substr(0, 65536);
      for (std::uint64_t sent = 0; sent < kHugeBytes; sent += chunk.size()) {
        if (!send_all(client, chunk)) break;
        if (path == "/huge") huge_sent_ += chunk.size();
      }
    } else if (path == "/stall") {
      send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) +
                           "\r\nConnection: close\r\n\r\n" + file.substr(0, 1000));
      // Silent for long enough that only a cancel request explains an early return, but not
      // forever, so a client that ignores the request fails the test instead of hanging it.
      wait_for_end(10s);
    } else if (path.starts_with("/silent/") || path == "/feed/setup.run.vsig") {
      ++silent_;
      wait_for_end(20s);
    } else if (path == "/trickle") {
      send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n");
      for (int i = 0; i < 200 && send_all(client, "x"); ++i)
        if (wait_for_end(100ms)) break;
    } else if (path.starts_with("/loop/")) {
      const int hop = std::stoi(path.substr(6));
      ++loops_;
      if (hop < 20) {
        send_all(client, "HTTP/1.1 302 Found\r\nLocation: /loop/" + std::to_string(hop + 1) +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else {
        send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nlooped");
      }
    } else if (path == "/hop/http" || path == "/hop/file") {
      const std::string target =
          path == "/hop/http" ? url("/file") : std::string("file:///etc/hostname");
      send_all(client, "HTTP/1.1 302 Found\r\nLocation: " + target +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/feed/latest.yml") {
      const std::string feed = "version: 9.9.9\npath: setup.run\nsha512: unused\n";
      send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(feed.size()) +
                           "\r\nConnection: close\r\n\r\n" + feed);
    } else {
      send_all(client,
               "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
               "not found");
    }
    ::close(client);
  }
  // Whether the server is ending, after waiting up to `most` for it.
  bool wait_for_end(std::chrono::milliseconds most) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, most, [&] { return ending_; });
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> huge_sent_{0};
  std::atomic<int> silent_{0};
  std::atomic<int> loops_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ending_ = false;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
};

// A loopback port that refuses connections: bound, never listening, held for the test's life.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = fakes::bind_loopback(port_);
    EXPECT_GE(fd_, 0);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The real limits' options with values a test can wait for. The low-speed time is well under
// the total, so each failure shows which limit ended it.
constexpr curl_adapter::CurlLimits kShortLimits{.low_speed_time = std::chrono::seconds(1),
                                                .get_timeout = std::chrono::milliseconds(5'000)};

struct Case {
  const char* name;
  const char* path;  // on the server; empty for the refusing port
  std::uint64_t max_bytes;
  bool cancel_once_stalled;      // cancel from another thread once 1,000 bytes have arrived
  bool missing_folder;           // the destination's folder does not exist
  std::uint64_t expected_bytes;  // 0: the download fails
  const char* error_contains;    // part of the expected error text
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Download : public testing::TestWithParam<Case> {
 protected:
  fakes::FakeFolders folders;
  FileServer server;
  ClosedPort closed;
  curl_adapter::CurlHttp http{kShortLimits};
};

TEST_P(Download, WritesAllOrLeavesNothing) {
  const Case& c = GetParam();
  const fs::path destination =
      folders.root / (c.missing_folder ? "no-such-folder/setup.bin" : "setup.bin");
  const std::string url = *c.path != '\0' ? server.url(c.path) : closed.url();

  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t most_received = 0;
  std::uint64_t calls = 0;
  const Http::Progress progress = [&](std::uint64_t received, std::uint64_t) {
    std::lock_guard lock(mutex);
    most_received = std::max(most_received, received);
    ++calls;
    cv.notify_all();
  };
  std::stop_source cancel;
  std::chrono::steady_clock::time_point cancelled_at{};
  std::jthread canceller;
  if (c.cancel_once_stalled) {
    canceller = std::jthread([&] {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return most_received >= 1000; });
      lock.unlock();
      std::this_thread::sleep_for(100ms);  // let the transfer settle into waiting for data
      cancelled_at = std::chrono::steady_clock::now();
      cancel.request_stop();
    });
  }

  const DownloadResult result =
      http.download(url, {{"Accept", "application/octet-stream"}}, destination, c.max_bytes,
                    cancel.get_token(), progress);
  const auto returned_at = std::chrono::steady_clock::now();
  if (canceller.joinable()) canceller.join();

  if (c.expected_bytes != 0) {
    EXPECT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.bytes, c.expected_bytes);
    EXPECT_EQ(fakes::read_file(destination), file_content(kFileBytes));
    EXPECT_EQ(most_received, c.expected_bytes);
    EXPECT_GT(calls, 1u) << "progress comes as the bytes arrive, not once at the end";
  } else {
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.error->find(c.error_contains), std::string::npos) << *result.error;
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(fs::is_empty(folders.root)) << "no partial or temporary file is left";
  }
  EXPECT_LE(most_received, c.max_bytes);
  if (c.cancel_once_stalled) {
    EXPECT_LT(returned_at - cancelled_at, 1s);
  }
  if (std::string_view(c.path) == "/huge") {
    // Stopped long before the end: the server could not hand over the whole body.
    EXPECT_LT(server.huge_bytes_sent(), kHugeBytes / 4);
  }
}

const Case kCases[] = {
    {"Complete", "/file", 1'000'000, false, false, kFileBytes, ""},
    {"ExactlyAtTheLimit", "/file", kFileBytes, false, false, kFileBytes, ""},
    {"OneByteOverTheLimit", "/file", kFileBytes - 1, false, false, 0, "larger than 299999 bytes"},
    {"EndlessBodyStopsAtTheLimit", "/huge", 100'000, false, false, 0, "larger than 100000 bytes"},
    {"AnnouncedLengthOverTheLimit", "/declared", 100'000, false, false, 0, "larger than"},
    {"NotFound", "/missing", 1'000'000, false, false, 0, "HTTP status 404"},
    {"CancelledWhileTheServerIsSilent", "/stall", 1'000'000, true, false, 0, "cancelled"},
    // Left alone, the same silence is a stall that ends the download (and frees the updater's
    // download lock) after the low-speed time.
    {"StalledTransferEnds", "/stall", 1'000'000, false, false, 0, "Timeout"},
    {"ConnectionRefused", "", 1'000'000, false, false, 0, "onnect"},
    {"DestinationFolderMissing", "/file", 1'000'000, false, true, 0, "cannot write"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Download, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

TEST(DownloadHostileAddress, OnlyWebAddressesAreFetched) {
  fakes::FakeFolders folders;
  curl_adapter::CurlHttp http;
  const fs::path secret = folders.root / "secret.txt";
  { std::ofstream(secret) << "secret"; }
  for (const std::string& url : {"file://" + secret.string(), std::string("not a url"),
                                 std::string("http://[::1"), std::string()}) {
    const DownloadResult result =
        http.download(url, {}, folders.root / "out.bin", 1'000, std::stop_token{}, {});
    EXPECT_TRUE(result.error) << url;
    EXPECT_FALSE(fs::exists(folders.root / "out.bin")) << url;
  }
}

// ---------------------------------------------------------------------------------------------
// Redirects

TEST(RedirectRule, AnHttpsAddressFollowsOnlyHttps) {
  using curl_adapter::RedirectRule;
  struct RuleCase {
    const char* url;
    RedirectRule rule;
  } cases[] = {
      {"https://www.talven.app/download/latest.yml", RedirectRule::HttpsOnly},
      {"HTTPS://www.talven.app/download/latest.yml", RedirectRule::HttpsOnly},
      {"https://127.0.0.1:8443/x", RedirectRule::HttpsOnly},
      {"http://www.talven.localhost:8765/download/latest.yml", RedirectRule::HttpOrHttps},
      {"HTTP://127.0.0.1/x", RedirectRule::HttpOrHttps},
      // Nothing else is fetched at all; if it were, it would get the strict rule.
      {"ftp://example.com/x", RedirectRule::HttpsOnly},
      {"file:///etc/passwd", RedirectRule::HttpsOnly},
      {"httpx://example.com/", RedirectRule::HttpsOnly},
      {"not a url", RedirectRule::HttpsOnly},
      {"http://[::1", RedirectRule::HttpsOnly},
      {"", RedirectRule::HttpsOnly},
  };
  for (const RuleCase& c : cases) EXPECT_EQ(curl_adapter::redirect_rule(c.url), c.rule) << c.url;
}

// Every kind of request goes through the same settings, so each is checked here: an http address
// still follows an http redirect (a test build's stand-in, the http-to-https hop of a release's
// own service), and never one to another scheme.
TEST(HttpRedirects, AnHttpAddressFollowsHttpRedirectsOnly) {
  fakes::FakeFolders folders;
  FileServer server;
  curl_adapter::CurlHttp http(kShortLimits);
  const auto [response, error] = http.get(server.url("/hop/http"), {}, 1'000'000, {});
  ASSERT_TRUE(response) << error;
  EXPECT_EQ(response->body, file_content(kFileBytes));
  const DownloadResult saved =
      http.download(server.url("/hop/http"), {}, folders.root / "a.bin", 1'000'000, {}, {});
  EXPECT_FALSE(saved.error) << *saved.error;
  EXPECT_EQ(saved.bytes, kFileBytes);

  const auto [refused, refusal] = http.get(server.url("/hop/file"), {}, 1'000'000, {});
  EXPECT_FALSE(refused);
  EXPECT_NE(refusal.find("rotocol"), std::string::npos) << refusal;
  const DownloadResult not_saved =
      http.download(server.url("/hop/file"), {}, folders.root / "b.bin", 1'000'000, {}, {});
  EXPECT_TRUE(not_saved.error);
  EXPECT_FALSE(fs::exists(folders.root / "b.bin"));
}

// ---------------------------------------------------------------------------------------------
// Small requests: no server can hold one for ever

struct GetCase {
  const char* name;
  const char* path;
  bool cancel_once_silent;  // cancel from another thread once the server has the request
  const char* error_contains;
  std::chrono::milliseconds at_least;  // how long the call took, at least and at most
  std::chrono::milliseconds at_most;
};

void PrintTo(const GetCase& c, std::ostream* out) { *out << c.name; }

class HttpGet : public testing::TestWithParam<GetCase> {
 protected:
  FileServer server;
};

TEST_P(HttpGet, EndsWithinItsLimits) {
  const GetCase& c = GetParam();
  // A cancel request must work without any limit's help: those run with the real limits.
  curl_adapter::CurlHttp http(c.cancel_once_silent ? curl_adapter::CurlLimits{} : kShortLimits);
  std::stop_source cancel;
  std::jthread canceller;
  if (c.cancel_once_silent) {
    canceller = std::jthread([&] {
      if (fakes::eventually([&] { return server.silent_requests() > 0; })) cancel.request_stop();
    });
  }
  const auto started = std::chrono::steady_clock::now();
  const auto [response, error] = http.get(server.url(c.path), {}, 1'000'000, cancel.get_token());
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_FALSE(response);
  EXPECT_NE(error.find(c.error_contains), std::string::npos) << error;
  EXPECT_GE(took, c.at_least);
  EXPECT_LE(took, c.at_most);
  if (std::string_view(c.path).starts_with("/loop/")) {
    EXPECT_EQ(server.loop_requests(), curl_adapter::kMaxRedirects + 1);
  }
}

const GetCase kGetCases[] = {
    // Nothing after the request: the low-speed limit, long before the total one.
    {"SilentServerStallsOut", "/silent/latest.yml", false, "Timeout", 900ms, 3'500ms},
    // Ten bytes a second is slow but alive: only the total limit ends it.
    {"TrickleRunsIntoTheTotalLimit", "/trickle", false, "Timeout", 4'800ms, 7'000ms},
    {"RedirectLoopEndsAtTheCap", "/loop/0", false, "redirects", 0ms, 3'000ms},
    {"CancelledWhileTheServerIsSilent", "/silent/latest.yml", true, "cancelled", 0ms, 1'000ms},
};

INSTANTIATE_TEST_SUITE_P(Cases, HttpGet, testing::ValuesIn(kGetCases),
                         [](const testing::TestParamInfo<GetCase>& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------
// The updater against a server that never answers one of its requests

struct StalledCheck {
  const char* name;
  const char* base;         // the download base on the test server
  const char* line_prefix;  // the standard-error line the failed check writes
};

void PrintTo(const StalledCheck& c, std::ostream* out) { *out << c.name; }

class UpdaterOverHttp : public testing::TestWithParam<StalledCheck> {
 protected:
  std::unique_ptr<update::Updater> make_updater(Http& http) {
    update::UpdaterHooks hooks;
    hooks.call_in_progress = [] { return false; };
    hooks.quit_app = [] {};
    hooks.exit = [](int) {};
    hooks.log = [](std::string_view) {};
    hooks.error_line = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      errors.emplace_back(line);
    };
    return std::make_unique<update::Updater>(
        state, update::UpdaterPorts{http, dialogs, clock, folders, launcher}, std::move(hooks),
        update::UpdaterConfig{server.url(GetParam().base), "0.4.6", "unused"});
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return errors;
  }

  FileServer server;
  fakes::FakeClock clock;
  fakes::FakeDialogs dialogs;
  fakes::FakeFolders folders;
  fakes::FakeLauncher launcher;
  AppState state;
  std::mutex mutex;
  std::vector<std::string> errors;
};

TEST_P(UpdaterOverHttp, AStalledCheckFailsWithinItsLimit) {
  curl_adapter::CurlHttp http(kShortLimits);
  const auto updater = make_updater(http);
  const auto started = std::chrono::steady_clock::now();
  updater->check_for_update(update::CheckKind::Automatic);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3'500ms);
  EXPECT_EQ(lines(),
            std::vector<std::string>{std::string(GetParam().line_prefix) + "Timeout was reached"});
}

TEST_P(UpdaterOverHttp, QuittingDuringAStalledCheckTakesUnderASecond) {
  curl_adapter::CurlHttp http;  // the real limits, which a quit must not wait for
  auto updater = make_updater(http);
  updater->start_update_check(update::CheckKind::Manual);
  ASSERT_TRUE(fakes::eventually([&] { return server.silent_requests() > 0; }));
  const auto quit_at = std::chrono::steady_clock::now();
  updater.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 1s);
  EXPECT_EQ(lines(), std::vector<std::string>{std::string(GetParam().line_prefix) + "cancelled"});
}

const StalledCheck kStalledChecks[] = {
    {"Feed", "/silent", "update check failed: "},
    {"Signature", "/feed", "update rejected: "},
};

INSTANTIATE_TEST_SUITE_P(Requests, UpdaterOverHttp, testing::ValuesIn(kStalledChecks),
                         [](const testing::TestParamInfo<StalledCheck>& p) {
                           return p.param.name;
                         });

}  // namespace
}  // namespace talven
