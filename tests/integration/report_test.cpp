// Reports over real HTTP to a server on loopback, and the panic path in a child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "diag/diag.h"
#include "diag/panic.h"
#include "diag/report.h"
#include "fakes/fakes.h"
#include "platform/curl/curl_http.h"
#include "util/json.h"

namespace talven::diag {
namespace {

// Accepts HTTP/1.1 requests one at a time and keeps each request's head and body. Listens from
// construction; connections wait in the backlog until `serve_in_background`.
class RecordingServer {
 public:
  struct Request {
    std::string head, body;
  };
  RecordingServer() {
    fd_ = fakes::bind_loopback(port_);
    EXPECT_GE(fd_, 0);
    ::listen(fd_, 8);
  }
  ~RecordingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  void serve_in_background() {
    thread_ = std::thread([this] { serve(); });
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/desktop/report";
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string data;
      char buffer[4096];
      std::size_t want = std::string::npos;
      while (want == std::string::npos || data.size() < want) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          const auto cl = data.find("Content-Length: ");
          const std::size_t length = cl < end ? std::stoul(data.substr(cl + 16)) : 0;
          want = end + 4 + length;
        }
      }
      const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
      const auto end = data.find("\r\n\r\n");
      std::lock_guard lock(mutex_);
      requests_.push_back({data.substr(0, end), end == std::string::npos ? "" : data.substr(end + 4)});
      cv_.notify_all();
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
};

using fakes::read_file;

// The real client; static because report threads may outlive a case.
curl_adapter::CurlHttp& curl_http() {
  static curl_adapter::CurlHttp http;
  return http;
}

// The real client, keeping what each post answered.
class AnsweringHttp final : public Http {
 public:
  std::pair<std::optional<HttpResponse>, std::string> get(const std::string& url,
                                                          const Headers& headers,
                                                          std::size_t max_body_bytes,
                                                          std::stop_token cancel) override {
    return curl_http().get(url, headers, max_body_bytes, std::move(cancel));
  }
  DownloadResult download(const std::string& url, const Headers& headers,
                          const std::filesystem::path& destination, std::uint64_t max_bytes,
                          std::stop_token cancel, const Progress& progress) override {
    return curl_http().download(url, headers, destination, max_bytes, std::move(cancel), progress);
  }
  std::optional<std::string> post_json(const std::string& url, const std::string& body) override {
    auto error = curl_http().post_json(url, body);
    post_errors.push_back(error);
    return error;
  }
  std::vector<std::optional<std::string>> post_errors;
};

// Releases the process-wide log at the end of a case, however it ends.
struct InstalledLog {
  explicit InstalledLog(const std::filesystem::path& folder) {
    install(std::make_shared<Diagnostics>(system_clock(), folder, "0.4.6"));
  }
  ~InstalledLog() { install(nullptr); }
};

TEST(ReportOverHttp, PostsTheCompactBodyByteForByte) {
  RecordingServer server;
  server.serve_in_background();
  Diagnostics diag(system_clock(), "/nonexistent", "0.4.6");
  Reporter reporter(curl_http(), server.url(), [&] { return &diag; });
  reporter.send_report("hang", {"12:00:00Z one", "12:00:01Z t\xC3\xA9st \"q\""});
  ASSERT_TRUE(server.wait_for(1));
  const auto request = server.requests().at(0);
  EXPECT_TRUE(request.head.starts_with("POST /api/desktop/report HTTP/1.1\r\n")) << request.head;
  EXPECT_NE(request.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(request.body,
            "{\"kind\":\"hang\",\"lines\":[\"12:00:00Z one\",\"12:00:01Z t\xC3\xA9st \\\"q\\\"\"],"
            "\"os\":\"linux x86_64\",\"version\":\"0.4.6\"}");
}

TEST(ReportOverHttp, NoServerIsSilentlyIgnored) {
  fakes::FakeFolders folders;
  InstalledLog installed(folders.root);
  log("before");
  AnsweringHttp http;
  std::function<void()> sender;
  // Port 9 on loopback: nothing listens, the connection is refused.
  Reporter reporter(http, "http://127.0.0.1:9/api/desktop/report", [] { return current(); },
                    [&](std::function<void()> task) { sender = std::move(task); });
  reporter.send_report("hang", recent_lines());
  ASSERT_TRUE(sender);
  EXPECT_TRUE(http.post_errors.empty());  // the caller's thread sends nothing itself
  std::thread(sender).join();

  ASSERT_EQ(http.post_errors.size(), 1u);
  EXPECT_TRUE(http.post_errors[0].has_value());  // the post did fail...
  const auto lines = recent_lines();             // ...and nothing was logged about it
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" before")) << lines[0];
  const std::string file = read_file(folders.root / kLogFile);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
}

// Threads of this process, counted by the kernel.
std::size_t thread_count() {
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// ThreadSanitizer runs a thread of its own once the program has started one.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kRuntimeThreads = 1;
#else
constexpr std::size_t kRuntimeThreads = 0;
#endif

// fork copies only the calling thread. A lock that another thread holds at that moment (the
// allocator's, a thread that is still starting) stays locked for ever in the child, and the
// child's report thread would wait on it while the panic path aborts: the report is lost. So
// the child is forked from this thread alone; report threads of earlier cases end within a
// moment.
void wait_until_single_threaded() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_count() > 1 + kRuntimeThreads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_LE(thread_count(), 1 + kRuntimeThreads);
}

// Runs `body` in a child process; `pid` stays -1 when there is none.
void start_child(const std::function<void()>& body, pid_t& pid) {
  wait_until_single_threaded();
  if (testing::Test::HasFatalFailure()) return;
  pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);  // not reached when the panic path works
  }
  ASSERT_GT(pid, 0);
}

[[noreturn]] void break_an_invariant() { panic("invariant broken"); }
constexpr int kPanicLine = __LINE__ - 1;

class PanicChild : public testing::TestWithParam<int> {};

TEST_P(PanicChild, LogsReportsWaitsAndAborts) {
  RecordingServer server;
  fakes::FakeFolders folders;
  const bool from_exception = GetParam() == 1;
  // The child logs, reports and aborts; the parent sees the abort, the log and the report.
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  start_child(
      [&] {
        install(std::make_shared<Diagnostics>(system_clock(), folders.root, "0.4.6"));
        static Reporter reporter(curl_http(), server.url(), [] { return current(); });
        install_panic_hook(reporter, system_clock());
        log("working");
        if (from_exception) {
          std::thread([] { throw std::runtime_error("oops"); }).join();
        }
        break_an_invariant();
      },
      pid);
  ASSERT_GT(pid, 0);
  server.serve_in_background();  // now that the child is forked
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_GE(waited, std::chrono::milliseconds(1500));

  const std::string expected = from_exception
                                   ? "PANIC oops at unknown:0"
                                   : "PANIC invariant broken at report_test.cpp:" +
                                         std::to_string(kPanicLine);
  const std::string log_text = read_file(folders.root / "talven.log");
  EXPECT_NE(log_text.find(" working\n"), std::string::npos);
  EXPECT_NE(log_text.find(" " + expected + "\n"), std::string::npos) << log_text;
  ASSERT_TRUE(server.wait_for(1));
  const Json body = Json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["kind"], "panic");
  ASSERT_EQ(body["lines"].size(), 2u);
  EXPECT_TRUE(body["lines"][1].get<std::string>().ends_with(expected));
}

INSTANTIATE_TEST_SUITE_P(PanicAndUncaughtException, PanicChild, testing::Values(0, 1));

}  // namespace
}  // namespace talven::diag
