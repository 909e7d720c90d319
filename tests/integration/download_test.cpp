// Downloads over real HTTP from a small server on loopback: the limit, errors and cancelling.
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
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 10s, [&] { return ending_; });
    } else {
      send_all(client,
               "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
               "not found");
    }
    ::close(client);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> huge_sent_{0};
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
  curl_adapter::CurlHttp http;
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

}  // namespace
}  // namespace talven
