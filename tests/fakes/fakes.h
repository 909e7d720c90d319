#pragma once
// Scripted, recording stand-ins for every port. Nothing here sleeps for real.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "platform/autostart.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/http.h"
#include "platform/launcher.h"
#include "platform/package_updates.h"
#include "platform/page.h"
#include "platform/recorders.h"
#include "platform/shortcuts.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "platform/ui_thread.h"
#include "platform/window_list.h"
#include "util/json.h"

namespace talven::fakes {

// The whole content of a file, empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Time that moves only when a test says so. A sleeper blocks until `advance` carries the clock
// past its deadline (or its stop is requested), so a test steps background loops of different
// periods (3 s, 4 s, 2 s, 15 s) without one moving the others' time. With `auto_advance`, a sleep
// instead moves the clock by its own length at once, for code that sleeps on the test's thread.
class FakeClock final : public Clock {
 public:
  std::int64_t wall_ms() const override { return wall_.load(); }
  MonoTime mono() const override { return MonoTime(std::chrono::milliseconds(mono_.load())); }
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(d);
    if (stop.stop_requested()) return false;
    if (auto_advance) {
      lock.unlock();
      advance(d);
      return true;
    }
    const std::int64_t deadline = mono_.load() + d.count();
    const auto mine = deadlines_.insert(deadline);
    changed_.notify_all();
    const bool woken_by_time = changed_.wait(lock, stop, [&] { return mono_.load() >= deadline; });
    deadlines_.erase(mine);
    changed_.notify_all();
    return woken_by_time;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    wall_ += d.count();
    mono_ += d.count();
    changed_.notify_all();
  }
  // Waits (for real, at most 10 s) until `n` threads sleep on this clock with their deadlines
  // still ahead (a sleeper whose time has come counts no more, even before it wakes); false on
  // timeout.
  bool wait_for_sleepers(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return asleep() >= n; });
  }
  // Advances in steps of `step` until `done` holds, letting `sleepers` threads fall asleep
  // before each step; false when that takes more than `limit` of clock time.
  template <class Done>
  bool step_until(Done done, std::chrono::milliseconds step, std::chrono::milliseconds limit,
                  int sleepers = 1) {
    for (std::chrono::milliseconds spent{0}; spent <= limit; spent += step) {
      if (done()) return true;
      if (!wait_for_sleepers(sleepers)) return done();
      advance(step);
    }
    return done();
  }
  void set_wall(std::int64_t ms) { wall_ = ms; }
  std::int64_t mono_ms() const { return mono_.load(); }
  int sleepers() {
    std::lock_guard lock(mutex_);
    return asleep();
  }
  std::vector<std::chrono::milliseconds> sleeps_taken() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::atomic<bool> auto_advance{false};

 private:
  std::atomic<std::int64_t> wall_{1'700'000'000'000};
  std::atomic<std::int64_t> mono_{1'000'000};
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::multiset<std::int64_t> deadlines_;
  int asleep() const {
    return static_cast<int>(std::distance(deadlines_.upper_bound(mono_.load()), deadlines_.end()));
  }
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A UI thread whose queue runs only when the test says so (`run_all`) or on a thread of its own
// (`serve_in_background`). Code running a posted task is on the UI thread; so is the test's own
// thread when `test_thread_is_ui` is set and no background server runs.
class FakeUiThread final : public UiThread {
 public:
  ~FakeUiThread() override { stop_serving(); }
  bool post(std::function<void()> task) override {
    if (gone) return false;
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    ++posted;
    cv_.notify_all();
    return true;
  }
  bool is_ui_thread() const override {
    if (running_here()) return true;
    return test_thread_is_ui && !serving_.load() && std::this_thread::get_id() == owner_;
  }
  bool waiting_for_work() const override { return waiting.load(); }
  // Runs what is queued, including what those tasks queue.
  std::size_t run_all() {
    std::lock_guard serial(run_mutex_);
    std::size_t ran = 0;
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return ran;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      runner_ = std::this_thread::get_id();
      task();
      runner_ = std::thread::id();
      ++ran;
    }
  }
  // Serves posted tasks on a thread of its own, for code that waits for the UI thread.
  void serve_in_background() {
    serving_ = true;
    server_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        {
          std::unique_lock lock(mutex_);
          cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
        }
        run_all();
      }
    });
  }
  // Ends the background serving once the task it is running returns; queued tasks stay queued.
  void stop_serving() {
    if (server_.joinable()) {
      server_.request_stop();
      server_.join();
    }
    serving_ = false;
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  // Discards what is queued without running it, as an event loop that ends with work still
  // posted does; the tasks are destroyed here, on the calling thread. Returns how many.
  std::size_t drop_queued() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(queue_);
    }
    return dropped.size();
  }
  std::atomic<bool> gone{false};
  std::atomic<bool> waiting{false};  // what waiting_for_work() says
  bool test_thread_is_ui = true;
  std::atomic<int> posted{0};

 private:
  bool running_here() const {
    const std::thread::id runner = runner_.load();
    return runner != std::thread::id() && runner == std::this_thread::get_id();
  }
  std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<std::thread::id> runner_{};
  std::atomic<bool> serving_{false};
  std::mutex mutex_;
  std::mutex run_mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::jthread server_;
};

// A TCP socket bound to a free port on 127.0.0.1 (set in `port`); -1 when that fails. The
// caller listens on it (or not, for a port that refuses) and closes it.
int bind_loopback(std::uint16_t& port);

// How the log's start line and the reports name the system these tests were built for.
#if defined(_WIN32)
inline constexpr std::string_view kOsName = "windows";
#else
inline constexpr std::string_view kOsName = "linux";
#endif
inline const std::string kStartLine = "start 0.4.6 " + std::string(kOsName);

// Waits (for real, polling, at most `limit`) until `condition` holds: for effects of other
// threads.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Fails the running test when a UI-thread-only call arrives on another thread.
void expect_ui_thread(const UiThread* ui, const std::string& call);

class FakeEventLoop final : public EventLoop {
 public:
  void request_exit(int code) override {
    std::lock_guard lock(mutex);
    exit_codes.push_back(code);
    cv.notify_all();
  }
  bool wait_for_exit() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return !exit_codes.empty(); });
  }
  std::vector<int> codes() {
    std::lock_guard lock(mutex);
    return exit_codes;
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> exit_codes;
};

// Windows as records; every call is logged as "op label[ arg]". With `ui` set, a call off the UI
// thread fails the test.
class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(const UiThread* ui_thread = nullptr) : ui(ui_thread) {}
  struct Window {
    WindowOptions options;
    std::string url;
    bool visible = true;
    std::string title;
    std::string user_agent = "Mozilla/5.0 (X11; Linux x86_64) Chrome/102.0";
    Rect outer{};
  };
  std::optional<std::string> create_window(const WindowOptions& o) override {
    record("create " + o.label + " " + o.url);
    std::lock_guard lock(windows_mutex_);
    if (fail_create) return std::string("no window");
    windows[o.label] = Window{o, o.url, o.visible, o.title};
    return std::nullopt;
  }
  bool has_window(const std::string& l) const override {
    expect_ui_thread(ui, "has_window");
    std::lock_guard lock(windows_mutex_);
    return windows.count(l) != 0;
  }
  std::optional<std::string> current_url(const std::string& l) const override {
    expect_ui_thread(ui, "current_url");
    std::lock_guard lock(windows_mutex_);
    const auto it = windows.find(l);
    if (it == windows.end()) return std::nullopt;
    return it->second.url;
  }
  bool navigate(const std::string& l, const std::string& url) override {
    record("navigate " + l + " " + url);
    std::lock_guard lock(windows_mutex_);
    if (!windows.count(l)) return false;
    windows[l].url = url;
    return true;
  }
  bool show(const std::string& l) override {
    return op("show", l, [](Window& w) { w.visible = true; });
  }
  bool hide(const std::string& l) override {
    return op("hide", l, [](Window& w) { w.visible = false; });
  }
  bool unminimize(const std::string& l) override { return op("unminimize", l); }
  bool minimize(const std::string& l) override { return op("minimize", l); }
  bool toggle_maximize(const std::string& l) override { return op("toggle_maximize", l); }
  bool focus(const std::string& l) override { return op("focus", l); }
  bool close(const std::string& l) override {
    record("close " + l);
    std::lock_guard lock(windows_mutex_);
    return windows.erase(l) != 0;
  }
  bool start_dragging(const std::string& l) override { return op("start_dragging", l); }
  bool is_visible(const std::string& l) const override {
    expect_ui_thread(ui, "is_visible");
    std::lock_guard lock(windows_mutex_);
    const auto it = windows.find(l);
    return it != windows.end() && it->second.visible;
  }
  bool set_title(const std::string& l, const std::string& t) override {
    return op(
        "set_title", l + " " + t, [&](Window& w) { w.title = t; }, l);
  }
  bool set_dark_theme(const std::string& l, bool dark) override {
    return op("set_dark_theme", l + (dark ? " dark" : " light"), {}, l);
  }
  bool can_exclude_from_capture() const override { return capture_exclusion; }
  bool compositing() const override { return composited; }
  bool set_capture_excluded(const std::string& l, bool on) override {
    return op("set_capture_excluded", l + (on ? " on" : " off"), {}, l);
  }
  bool set_click_through(const std::string& l, bool on) override {
    return op("set_click_through", l + (on ? " on" : " off"), {}, l);
  }
  bool set_always_on_top(const std::string& l, bool on) override {
    return op("set_always_on_top", l + (on ? " on" : " off"), {}, l);
  }
  std::optional<Rect> outer_bounds(const std::string& l) const override {
    expect_ui_thread(ui, "outer_bounds");
    std::lock_guard lock(windows_mutex_);
    const auto it = windows.find(l);
    if (it == windows.end()) return std::nullopt;
    return it->second.outer;
  }
  bool set_outer_bounds(const std::string& l, const Rect& r) override {
    return op("set_outer_bounds", l, [&](Window& w) { w.outer = r; });
  }
  std::vector<Monitor> monitors() const override {
    expect_ui_thread(ui, "monitors");
    return monitor_list;
  }
  bool eval_script(const std::string& l, const std::string&) override { return op("eval", l); }
  std::optional<std::string> user_agent(const std::string& l) const override {
    expect_ui_thread(ui, "user_agent");
    std::lock_guard lock(windows_mutex_);
    const auto it = windows.find(l);
    if (it == windows.end()) return std::nullopt;
    return it->second.user_agent;
  }
  bool set_user_agent(const std::string& l, const std::string& ua) override {
    return op("set_user_agent", l, [&](Window& w) { w.user_agent = ua; });
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::map<std::string, Window> windows;
  std::vector<Monitor> monitor_list;
  bool fail_create = false;
  bool capture_exclusion = true;  // what can_exclude_from_capture answers
  bool composited = true;         // what compositing answers
  const UiThread* ui;

 private:
  void record(std::string line) {
    expect_ui_thread(ui, line);
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  bool op(const std::string& name, const std::string& text,
          const std::function<void(Window&)>& change = {}, std::string label = {}) {
    if (label.empty()) label = text;
    record(name + " " + text);
    std::lock_guard lock(windows_mutex_);
    const auto it = windows.find(label);
    if (it == windows.end()) return false;
    if (change) change(it->second);
    return true;
  }
  std::mutex mutex_;
  mutable std::mutex windows_mutex_;
  std::vector<std::string> calls_;
};

// Records what the page API hands to pages. Each window has a current document; a delivery for
// another one (or a closed window) is refused as a real transport refuses it.
class FakeTransport final : public PageTransport {
 public:
  struct Delivery {
    std::string label;
    std::uint64_t document;
    Json message;
  };
  explicit FakeTransport(const UiThread* ui_thread = nullptr) : ui(ui_thread) {}
  bool deliver(const std::string& label, std::uint64_t document, const std::string& text) override {
    expect_ui_thread(ui, "deliver");
    std::lock_guard lock(mutex_);
    const auto it = documents.find(label);
    if (it == documents.end() || it->second != document) {
      ++refused;
      return false;
    }
    delivered.push_back({label, document, Json::parse(text, nullptr, false)});
    cv_.notify_all();
    return true;
  }
  std::vector<Delivery> deliveries() {
    std::lock_guard lock(mutex_);
    return delivered;
  }
  // Waits (for real, at most 10 s) until `n` messages were delivered.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return delivered.size() >= n; });
  }
  void set_document(const std::string& label, std::uint64_t document) {
    std::lock_guard lock(mutex_);
    documents[label] = document;
  }
  const UiThread* ui;
  std::map<std::string, std::uint64_t> documents;
  std::vector<Delivery> delivered;
  int refused = 0;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

class FakeChannel final : public PageChannel {
 public:
  bool send(std::string_view text) override {
    std::lock_guard lock(mutex);
    if (!open) return false;
    sent.emplace_back(text);
    return true;
  }
  std::mutex mutex;
  bool open = true;
  std::vector<std::string> sent;
};

// Dialogs are shown from worker threads; the records are guarded for them.
class FakeDialogs final : public Dialogs {
 public:
  bool ask(const std::string& t, const std::string& m, const std::string& a,
           const std::string& r) override {
    std::function<bool()> hook;
    bool result = false;
    {
      std::lock_guard lock(mutex);
      asked.push_back({t, m, a, r});
      hook = on_ask;
      result = answer;
    }
    // Runs unlocked, so a test can hold the question open or answer from elsewhere.
    return hook ? hook() : result;
  }
  void tell(const std::string& t, const std::string& m) override {
    std::lock_guard lock(mutex);
    told.push_back({t, m});
  }
  std::size_t questions() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
  std::mutex mutex;
  bool answer = true;
  // When set, answers `ask` instead of `answer`.
  std::function<bool()> on_ask;
  std::vector<std::vector<std::string>> asked;
  std::vector<std::vector<std::string>> told;
};

class FakeOpener final : public UrlOpener {
 public:
  void open(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
  }
  std::mutex mutex;
  std::vector<std::string> opened;
};

// UI-thread only, as the port says.
class FakeDeepLinks final : public DeepLinks {
 public:
  explicit FakeDeepLinks(const UiThread* ui_thread = nullptr) : ui(ui_thread) {}
  std::vector<std::string> start_links() override {
    expect_ui_thread(ui, "start_links");
    return start;
  }
  void subscribe(std::function<void(const std::string&)> h) override {
    expect_ui_thread(ui, "subscribe");
    handler = std::move(h);
  }
  void offer_arguments(const std::vector<std::string>& arguments) override {
    expect_ui_thread(ui, "offer_arguments");
    offered.push_back(arguments);
  }
  const UiThread* ui;
  std::vector<std::string> start;
  std::function<void(const std::string&)> handler;
  std::vector<std::vector<std::string>> offered;
};

// Folders inside one temporary directory, removed afterwards.
class FakeFolders final : public Folders {
 public:
  FakeFolders();
  ~FakeFolders() override;
  std::optional<std::filesystem::path> local_data() const override {
    if (!has_local) return std::nullopt;
    return root / "local";
  }
  std::optional<std::filesystem::path> roaming_data() const override {
    if (!has_roaming) return std::nullopt;
    return root / "roaming";
  }
  std::optional<std::filesystem::path> temp() const override { return root / "tmp"; }
  std::optional<std::filesystem::path> app_data() const override { return root / "data"; }
  std::filesystem::path root;
  bool has_local = true;
  bool has_roaming = true;
};

class FakeLanguages final : public SystemLanguages {
 public:
  std::optional<std::string> ui_language() const override { return ui; }
  std::optional<std::string> locale() const override { return loc; }
  std::optional<std::string> ui;
  std::optional<std::string> loc;
};

class FakeHttp final : public Http {
 public:
  std::pair<std::optional<HttpResponse>, std::string> get(const std::string& url, const Headers&,
                                                          std::size_t,
                                                          std::stop_token cancel) override {
    std::unique_lock lock(mutex);
    gets.push_back(url);
    if (url == stall_get) {
      // A server that never answers: the cancel request ends the call. Not forever, so a caller
      // that ignores the request fails its test instead of hanging it.
      std::condition_variable_any stalled;
      stalled.wait_for(lock, cancel, std::chrono::seconds(10), [] { return false; });
      return {std::nullopt, cancel.stop_requested() ? "cancelled" : "timed out"};
    }
    if (url == hold_get &&
        !held_.wait_for(lock, cancel, std::chrono::seconds(10), [&] { return held_released_; }))
      return {std::nullopt, cancel.stop_requested() ? "cancelled" : "timed out"};
    if (const auto route = get_bodies.find(url); route != get_bodies.end())
      return {HttpResponse{200, route->second}, {}};
    if (get_error.empty()) return {HttpResponse{200, get_body}, {}};
    return {std::nullopt, get_error};
  }
  std::optional<std::string> post_json(const std::string& url, const std::string& body) override {
    std::lock_guard lock(mutex);
    posts.emplace_back(url, body);
    return std::nullopt;
  }
  // Writes `download_body` to the destination, keeping the port's promises: the limit, the
  // cancel request and no file left behind on failure.
  DownloadResult download(const std::string& url, const Headers&,
                          const std::filesystem::path& destination, std::uint64_t max_bytes,
                          std::stop_token cancel, const Progress& progress) override {
    std::string body, error;
    {
      std::lock_guard lock(mutex);
      downloads.emplace_back(url, destination);
      body = download_body;
      error = download_error;
    }
    if (!error.empty()) return {0, error};
    if (cancel.stop_requested()) return {0, "cancelled"};
    if (body.size() > max_bytes)
      return {0, "response larger than " + std::to_string(max_bytes) + " bytes"};
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!(out << body) || !out.flush()) {
      out.close();
      std::error_code ec;
      std::filesystem::remove(destination, ec);
      return {0, "cannot write " + destination.string()};
    }
    if (progress) progress(body.size(), body.size());
    return {body.size(), std::nullopt};
  }
  std::mutex mutex;
  std::vector<std::string> gets;
  std::vector<std::pair<std::string, std::string>> posts;
  std::vector<std::pair<std::string, std::filesystem::path>> downloads;
  // An address whose `get` waits until it is cancelled.
  std::string stall_get;
  // An address whose `get` waits until `release_held` (at most 10 s), then answers as usual.
  std::string hold_get;
  void release_held() {
    std::lock_guard lock(mutex);
    held_released_ = true;
    held_.notify_all();
  }
  // Bodies by address; other addresses get `get_body` or `get_error`.
  std::map<std::string, std::string> get_bodies;
  std::string get_body;
  std::string get_error;
  std::string download_body;
  std::string download_error;

 private:
  std::condition_variable_any held_;
  bool held_released_ = false;
};

class FakeProcesses final : public Processes {
 public:
  std::optional<std::string> start(const std::filesystem::path& p,
                                   const std::vector<std::string>& a) override {
    std::lock_guard lock(mutex);
    started.emplace_back(p, a);
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> started;
};

// Reads the program's file as it is at the call, hands those bytes to the check, and records a
// start (with the bytes that would run) when the check passes.
class FakeLauncher final : public VerifiedLauncher {
 public:
  struct Start {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::string bytes;
  };
  std::optional<std::string> start_verified(
      const std::filesystem::path& program, const std::vector<std::string>& arguments,
      const std::function<std::optional<std::string>(const ByteReader&)>& check) override {
    std::error_code ec;
    const auto size = std::filesystem::file_size(program, ec);
    std::string bytes(ec ? 0 : size, '\0');
    std::ifstream in(program, std::ios::binary);
    if (ec || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
      return "cannot read " + program.string();
    std::size_t at = 0;
    const ByteReader read =
        [&](std::span<unsigned char> buffer) -> std::variant<std::size_t, std::string> {
      const std::size_t n = std::min(buffer.size(), bytes.size() - at);
      std::copy_n(bytes.data() + at, n, reinterpret_cast<char*>(buffer.data()));
      at += n;
      return n;
    };
    if (auto error = check(read)) return error;
    std::lock_guard lock(mutex);
    if (!start_error.empty()) return start_error;
    started.push_back({program, arguments, bytes});
    return std::nullopt;
  }
  std::vector<Start> starts() {
    std::lock_guard lock(mutex);
    return started;
  }
  std::mutex mutex;
  std::string start_error;
  std::vector<Start> started;
};

// The system's package manager as a script: what the next look finds, what installing gives.
class FakePackageUpdates final : public PackageUpdates {
 public:
  std::optional<std::string> not_from_package() override {
    std::lock_guard lock(mutex);
    return unpackaged;
  }
  std::variant<std::optional<PackageUpdate>, PackageFailure> find_update(std::stop_token) override {
    std::lock_guard lock(mutex);
    ++finds;
    return found;
  }
  std::optional<PackageFailure> install(const PackageUpdate& update, std::stop_token) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      installed.push_back(update.id);
      hook = on_install;
    }
    if (hook) hook();
    std::lock_guard lock(mutex);
    return install_failure;
  }
  std::optional<std::string> replaced_by() override {
    std::lock_guard lock(mutex);
    return replaced;
  }
  void restart_when_done() override {
    std::lock_guard lock(mutex);
    ++restarts;
  }
  std::mutex mutex;
  std::optional<std::string> unpackaged;
  std::variant<std::optional<PackageUpdate>, PackageFailure> found = std::optional<PackageUpdate>();
  std::optional<PackageFailure> install_failure;
  std::optional<std::string> replaced;
  // Runs inside `install`, unlocked.
  std::function<void()> on_install;
  int finds = 0;
  std::vector<std::string> installed;
  int restarts = 0;
};

class FakeTray final : public Tray {
 public:
  std::optional<std::string> create(const std::string& i, const std::string& t,
                                    const std::vector<MenuItem>& m,
                                    std::function<void(const std::string&)> on_item,
                                    std::function<void(TrayClick)> on_click) override {
    if (fail_create) return std::string("no tray");
    id = i;
    tooltip = t;
    menu = m;
    item_handler = std::move(on_item);
    click_handler = std::move(on_click);
    return std::nullopt;
  }
  std::string protocol() const override { return has_tray ? "XEmbed" : ""; }
  bool set_menu(const std::string& i, const std::vector<MenuItem>& m) override {
    if (i != id) return false;
    menu = m;
    ++menu_updates;
    return true;
  }
  bool refresh_on_open(const std::string& i,
                       std::function<std::vector<MenuItem>()> current_menu) override {
    if (i != id) return false;
    menu_source = std::move(current_menu);
    return true;
  }
  // The person opens the menu: it shows what its source gives now.
  void open_menu() {
    if (menu_source) menu = menu_source();
  }
  std::function<std::vector<MenuItem>()> menu_source;
  std::string id, tooltip;
  std::vector<MenuItem> menu;
  std::function<void(const std::string&)> item_handler;
  std::function<void(TrayClick)> click_handler;
  int menu_updates = 0;
  bool has_tray = true;
  bool fail_create = false;

  // The item with this id in the current menu or any submenu; null when there is none.
  const MenuItem* item(const std::string& item_id) const { return find(menu, item_id); }

 private:
  static const MenuItem* find(const std::vector<MenuItem>& items, const std::string& item_id) {
    for (const auto& i : items) {
      if (!item_id.empty() && i.id == item_id) return &i;
      if (const MenuItem* inner = find(i.submenu, item_id)) return inner;
    }
    return nullptr;
  }
};

// UI-thread only, as the port says.
class FakeShortcuts final : public GlobalShortcuts {
 public:
  explicit FakeShortcuts(const UiThread* ui_thread = nullptr) : ui(ui_thread) {}
  std::optional<std::string> register_shortcut(
      const Shortcut& s, std::function<void(const Shortcut&, KeyState)> h) override {
    expect_ui_thread(ui, "register_shortcut");
    if (taken.count(s.key)) return std::string("already taken");
    handlers.emplace_back(s, std::move(h));
    return std::nullopt;
  }
  const UiThread* ui;
  std::set<char> taken;
  std::vector<std::pair<Shortcut, std::function<void(const Shortcut&, KeyState)>>> handlers;
};

class FakeLinkRegistration final : public LinkRegistration {
 public:
  std::optional<std::string> register_scheme(const std::string& scheme) override {
    std::lock_guard lock(mutex);
    schemes.push_back(scheme);
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<std::string> schemes;
};

// The system's start-at-sign-in record; the test changes it as the system's settings would.
class FakeAutostart final : public Autostart {
 public:
  bool enabled() const override {
    std::lock_guard lock(mutex);
    return on;
  }
  std::optional<std::string> set_enabled(bool value) override {
    std::lock_guard lock(mutex);
    writes.push_back(value);
    if (!refusal.empty()) return refusal;
    on = value;
    return std::nullopt;
  }
  void set_by_the_system(bool value) {
    std::lock_guard lock(mutex);
    on = value;
  }
  std::vector<bool> written() const {
    std::lock_guard lock(mutex);
    return writes;
  }
  mutable std::mutex mutex;
  bool on = false;
  std::string refusal;  // when set, every write fails with it
  std::vector<bool> writes;
};

class FakeWindowList final : public WindowList {
 public:
  std::vector<WindowEntry> enumerate() override {
    std::lock_guard lock(mutex);
    ++polls;
    return windows;
  }
  void set(std::vector<WindowEntry> list) {
    std::lock_guard lock(mutex);
    windows = std::move(list);
  }
  std::mutex mutex;
  int polls = 0;
  std::vector<WindowEntry> windows;
};

class FakeScreens final : public Screens {
 public:
  std::optional<std::vector<Monitor>> monitors(std::string& error) override {
    std::lock_guard lock(mutex);
    if (!monitors_error.empty()) {
      error = monitors_error;
      return std::nullopt;
    }
    return list;
  }
  std::optional<Image> grab(const Rect& area, std::string& error) override {
    std::lock_guard lock(mutex);
    grabbed.push_back(area);
    if (!grab_error.empty()) {
      error = grab_error;
      return std::nullopt;
    }
    return image;
  }
  std::mutex mutex;
  std::vector<Monitor> list;
  Image image;
  std::string grab_error;
  std::string monitors_error;
  std::vector<Rect> grabbed;
};

// Devices as records. A test delivers data or a failure on an open stream with `deliver` and
// `fail`, from any thread; like the real audio layer, one stream's handlers never run at the same
// time and never after the stream is destroyed.
class FakeAudio final : public AudioSystem {
 public:
  std::vector<RenderEndpoint> render_endpoints() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_list;
    }
    if (hook) hook();  // a test holds the scan here
    std::lock_guard lock(mutex_);
    return endpoints;
  }
  std::optional<std::string> default_render_name() override {
    std::lock_guard lock(mutex_);
    return default_name;
  }
  OpenResult open_loopback(const std::string& id, const StreamFormat& format,
                           LoopbackHandlers handlers) override {
    std::lock_guard lock(mutex_);
    opened.emplace_back(id, format);
    if (const auto it = failing.find(id); it != failing.end()) return it->second;
    auto open = std::make_shared<Open>();
    open->handlers = std::move(handlers);
    open_[id] = open;
    return std::make_unique<Stream>(*this, id, open);
  }
  // A program's sound by its SoundProgram name; none (cannot capture one program) while
  // `programs_supported` is false, unanswered while `programs_unanswered`, and a program not
  // listed has ended.
  std::optional<ProgramSound> program_sound(const SoundProgram& program) override {
    std::lock_guard lock(mutex_);
    asked_programs.push_back(program);
    if (!programs_supported) return std::nullopt;
    if (programs_unanswered) {
      ProgramSound unanswered;
      unanswered.unanswered = true;
      return unanswered;
    }
    const auto it = programs.find(program.name);
    return it == programs.end() ? ProgramSound{} : it->second;
  }
  // Program streams share the ids, handlers and failures of device streams; one that `owners`
  // gives to another program is refused, as a stream id the system gave again.
  OpenResult open_program_loopback(const SoundProgram& program, const std::string& id,
                                   const StreamFormat& format, LoopbackHandlers handlers) override {
    {
      std::lock_guard lock(mutex_);
      if (const auto it = owners.find(id); it != owners.end() && it->second != program.name) {
        opened.emplace_back(id, format);
        return AudioError{AudioFailure::StreamDeviceGone, {}};
      }
    }
    return open_loopback(id, format, std::move(handlers));
  }
  std::optional<bool> speakers_muted() override {
    std::lock_guard lock(mutex_);
    return muted;
  }
  std::unique_ptr<DeviceWatch> watch_devices(std::function<void()> changed) override {
    std::lock_guard lock(mutex_);
    if (!reports_changes) return nullptr;
    auto watcher = std::make_shared<Watcher>();
    watcher->changed = std::move(changed);
    watchers_.push_back(watcher);
    return std::make_unique<Watch>(*this, watcher);
  }
  // Tells every watch that the devices changed, as the audio layer's thread would.
  void devices_changed() {
    std::vector<std::shared_ptr<Watcher>> watchers;
    {
      std::lock_guard lock(mutex_);
      watchers = watchers_;
    }
    for (const auto& w : watchers) {
      std::lock_guard calling(w->calling);
      if (w->changed) w->changed();
    }
  }
  std::size_t watches() {
    std::lock_guard lock(mutex_);
    return watchers_.size();
  }

  // Calls the data handler of the endpoint's open stream; false when none is open.
  bool deliver(const std::string& id, const Samples& samples) {
    return call(id, [&](LoopbackHandlers& h) {
      if (h.on_data) h.on_data(samples);
    });
  }
  // Calls the error handler of the endpoint's open stream; false when none is open.
  bool fail(const std::string& id, const AudioError& error) {
    return call(id, [&](LoopbackHandlers& h) {
      if (h.on_error) h.on_error(error);
    });
  }
  // Calls the idle handler of the endpoint's open stream; false when none is open.
  bool idle(const std::string& id) {
    return call(id, [&](LoopbackHandlers& h) {
      if (h.on_idle) h.on_idle();
    });
  }
  bool is_open(const std::string& id) {
    std::lock_guard lock(mutex_);
    return open_.count(id) != 0;
  }
  std::vector<std::string> closed_streams() {
    std::lock_guard lock(mutex_);
    return closed;
  }
  std::vector<std::pair<std::string, StreamFormat>> opened_streams() {
    std::lock_guard lock(mutex_);
    return opened;
  }

  // Set up before the code under test runs, or under `lock()`.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  std::vector<RenderEndpoint> endpoints;
  std::optional<std::string> default_name;
  std::map<std::string, AudioError> failing;  // endpoints whose open fails, and how
  bool programs_supported = true;
  bool programs_unanswered = false;  // the server is away or slow to answer
  std::map<std::string, std::string> owners;  // program streams now playing for another program
  std::map<std::string, ProgramSound> programs;
  std::vector<SoundProgram> asked_programs;
  std::optional<bool> muted = false;
  std::function<void()> on_list;  // runs at the start of every listing, outside the lock
  bool reports_changes = true;    // false: like a system that cannot tell, watch_devices is null
  // When valid, closing a stream waits for it, as a slow sound server makes it wait.
  std::shared_future<void> close_blocker;

 private:
  struct Watcher {
    std::mutex calling;
    std::function<void()> changed;
  };
  struct Watch final : DeviceWatch {
    Watch(FakeAudio& a, std::shared_ptr<Watcher> w) : audio(a), watcher(std::move(w)) {}
    ~Watch() override {
      {
        std::lock_guard lock(audio.mutex_);
        std::erase(audio.watchers_, watcher);
      }
      std::lock_guard calling(watcher->calling);  // waits for a call in progress
      watcher->changed = nullptr;
    }
    FakeAudio& audio;
    std::shared_ptr<Watcher> watcher;
  };
  struct Open {
    std::mutex calling;  // one handler call at a time
    bool closed = false;
    LoopbackHandlers handlers;
  };
  struct Stream final : LoopbackStream {
    Stream(FakeAudio& a, std::string i, std::shared_ptr<Open> o)
        : audio(a), id(std::move(i)), open(std::move(o)) {}
    ~Stream() override {
      std::shared_future<void> blocker;
      {
        std::lock_guard lock(audio.mutex_);
        blocker = audio.close_blocker;
      }
      if (blocker.valid()) blocker.wait();
      {
        std::lock_guard lock(audio.mutex_);
        if (const auto it = audio.open_.find(id); it != audio.open_.end() && it->second == open)
          audio.open_.erase(it);
        audio.closed.push_back(id);
      }
      std::lock_guard calling(open->calling);  // waits for a call in progress
      open->closed = true;
    }
    FakeAudio& audio;
    std::string id;
    std::shared_ptr<Open> open;
  };
  bool call(const std::string& id, const std::function<void(LoopbackHandlers&)>& body) {
    std::shared_ptr<Open> open;
    {
      std::lock_guard lock(mutex_);
      const auto it = open_.find(id);
      if (it == open_.end()) return false;
      open = it->second;
    }
    std::lock_guard calling(open->calling);
    if (open->closed) return false;
    body(open->handlers);
    return true;
  }
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Open>> open_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::vector<std::string> closed;
  std::vector<std::pair<std::string, StreamFormat>> opened;
};

// ---- Recorders (the programs holding a microphone), for the call detector --------------------

// Who records, as a test sets it. `open` and `close` change the list and tell the watch, as the
// sound server's stream events do; `recording` answers none while `unreachable` is set.
class FakeRecorders final : public Recorders {
 public:
  std::optional<RecordingState> recording() override {
    std::lock_guard lock(mutex_);
    ++asked;
    if (unreachable) return std::nullopt;
    return state;
  }
  std::unique_ptr<RecorderWatch> watch(std::function<void()> changed) override {
    std::lock_guard lock(mutex_);
    auto watch = std::make_unique<Watch>(*this);
    watchers_[watch.get()] = std::move(changed);
    cv_.notify_all();
    return watch;
  }
  void set_input_devices(bool present) {
    std::lock_guard lock(mutex_);
    state.input_devices = present;
  }
  // A program starts recording; the watch hears of it.
  void open(const Recorder& recorder) {
    {
      std::lock_guard lock(mutex_);
      state.recorders.push_back(recorder);
    }
    notify();
  }
  // Every stream of process `pid` closes.
  void close(std::uint32_t pid) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(state.recorders, [&](const Recorder& r) { return r.pid == pid; });
    }
    notify();
  }
  // Waits (for real, at most 10 s) until `n` watches are open.
  bool wait_for_watches(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return watchers_.size() == n; });
  }
  std::size_t watches() {
    std::lock_guard lock(mutex_);
    return watchers_.size();
  }
  int asked_count() {
    std::lock_guard lock(mutex_);
    return asked;
  }
  std::atomic<bool> unreachable{false};

 private:
  class Watch final : public RecorderWatch {
   public:
    explicit Watch(FakeRecorders& owner) : owner_(owner) {}
    ~Watch() override {
      std::lock_guard lock(owner_.mutex_);
      owner_.watchers_.erase(this);
      owner_.cv_.notify_all();
    }

   private:
    FakeRecorders& owner_;
  };
  void notify() {
    std::lock_guard lock(mutex_);  // like the sound layer: no call after the watch is gone
    for (const auto& [watch, changed] : watchers_) changed();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<Watch*, std::function<void()>> watchers_;
  RecordingState state;
  int asked = 0;
};

}  // namespace talven::fakes
