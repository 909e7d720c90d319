#pragma once
// Scripted, recording stand-ins for every port. Nothing here sleeps for real.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/http.h"
#include "platform/page.h"
#include "platform/shortcuts.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "platform/ui_thread.h"
#include "platform/windows.h"

namespace talven::fakes {

// The whole content of a file, empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Time that moves only when told to, or when someone sleeps on it.
class FakeClock final : public Clock {
 public:
  std::int64_t wall_ms() const override { return wall_.load(); }
  MonoTime mono() const override { return MonoTime(std::chrono::milliseconds(mono_.load())); }
  bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    if (park_sleeps_of.count(d.count())) {
      // Background loops (the watchdog) would spin on a clock that jumps; they wait for their
      // stop request instead, and tests drive their steps directly.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      sleeps.push_back(d);
    }
    advance(d);
    if (on_sleep) on_sleep(*this);
    return !stop.stop_requested();
  }
  void advance(std::chrono::milliseconds d) {
    wall_ += d.count();
    mono_ += d.count();
  }
  void set_wall(std::int64_t ms) { wall_ = ms; }
  std::int64_t mono_ms() const { return mono_.load(); }
  std::vector<std::chrono::milliseconds> sleeps_taken() {
    std::lock_guard lock(mutex_);
    return sleeps;
  }
  std::set<std::int64_t> park_sleeps_of{2000};
  // Runs after every sleep, on the sleeping thread.
  std::function<void(FakeClock&)> on_sleep;

 private:
  std::atomic<std::int64_t> wall_{1'700'000'000'000};
  std::atomic<std::int64_t> mono_{1'000'000};
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps;
};

// A UI thread whose queue runs only when the test says so. Tasks posted from the test's own
// thread count as posted from the UI thread when `test_thread_is_ui` is set.
class FakeUiThread final : public UiThread {
 public:
  bool post(std::function<void()> task) override {
    if (gone) return false;
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    ++posted;
    cv_.notify_all();
    return true;
  }
  bool is_ui_thread() const override {
    return test_thread_is_ui && std::this_thread::get_id() == owner_;
  }
  // Runs what is queued, including what those tasks queue.
  std::size_t run_all() {
    std::size_t ran = 0;
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return ran;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      ++ran;
    }
  }
  // Serves posted tasks on a thread of its own, for code that waits for the UI thread.
  void serve_in_background() {
    server_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
        lock.unlock();
        run_all();
      }
    });
  }
  // Ends the background serving once the task it is running returns; queued tasks stay queued.
  void stop_serving() {
    server_.request_stop();
    if (server_.joinable()) server_.join();
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::atomic<bool> gone{false};
  bool test_thread_is_ui = true;
  std::atomic<int> posted{0};

 private:
  std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::jthread server_;
};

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
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> exit_codes;
};

// Windows as records; every call is logged as "op label[ arg]".
class FakeDesktop final : public Desktop {
 public:
  struct Window {
    WindowOptions options;
    std::string url;
    bool visible = true;
    std::string title;
    std::string user_agent = "Mozilla/5.0 (X11; Linux x86_64) Chrome/102.0";
  };
  std::optional<std::string> create_window(const WindowOptions& o) override {
    record("create " + o.label + " " + o.url);
    if (fail_create) return std::string("no window");
    windows[o.label] = Window{o, o.url, o.visible, o.title};
    return std::nullopt;
  }
  bool has_window(const std::string& l) const override { return windows.count(l) != 0; }
  std::optional<std::string> current_url(const std::string& l) const override {
    const auto it = windows.find(l);
    if (it == windows.end()) return std::nullopt;
    return it->second.url;
  }
  bool navigate(const std::string& l, const std::string& url) override {
    record("navigate " + l + " " + url);
    if (!windows.count(l)) return false;
    windows[l].url = url;
    return true;
  }
  bool show(const std::string& l) override { return op("show", l, [](Window& w) { w.visible = true; }); }
  bool hide(const std::string& l) override { return op("hide", l, [](Window& w) { w.visible = false; }); }
  bool unminimize(const std::string& l) override { return op("unminimize", l); }
  bool minimize(const std::string& l) override { return op("minimize", l); }
  bool toggle_maximize(const std::string& l) override { return op("toggle_maximize", l); }
  bool focus(const std::string& l) override { return op("focus", l); }
  bool close(const std::string& l) override {
    record("close " + l);
    return windows.erase(l) != 0;
  }
  bool start_dragging(const std::string& l) override { return op("start_dragging", l); }
  bool is_visible(const std::string& l) const override {
    const auto it = windows.find(l);
    return it != windows.end() && it->second.visible;
  }
  bool set_title(const std::string& l, const std::string& t) override {
    return op("set_title", l + " " + t, [&](Window& w) { w.title = t; }, l);
  }
  bool set_dark_theme(const std::string& l, bool dark) override {
    return op("set_dark_theme", l + (dark ? " dark" : " light"), {}, l);
  }
  bool set_capture_excluded(const std::string& l, bool on) override {
    return op("set_capture_excluded", l + (on ? " on" : " off"), {}, l);
  }
  bool eval_script(const std::string& l, const std::string&) override { return op("eval", l); }
  std::optional<std::string> user_agent(const std::string& l) const override {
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
  bool fail_create = false;

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  bool op(const std::string& name, const std::string& text,
          const std::function<void(Window&)>& change = {}, std::string label = {}) {
    if (label.empty()) label = text;
    record(name + " " + text);
    const auto it = windows.find(label);
    if (it == windows.end()) return false;
    if (change) change(it->second);
    return true;
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeEvents final : public PageEvents {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex);
    emitted.emplace_back(event, payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> emitted;
};

class FakeChannel final : public PageChannel {
 public:
  bool send(const Json& m) override {
    if (!open) return false;
    sent.push_back(m);
    return true;
  }
  bool open = true;
  std::vector<Json> sent;
};

class FakeDialogs final : public Dialogs {
 public:
  bool ask(const std::string& t, const std::string& m, const std::string& a,
           const std::string& r) override {
    asked.push_back({t, m, a, r});
    return answer;
  }
  void tell(const std::string& t, const std::string& m) override { told.push_back({t, m}); }
  bool answer = true;
  std::vector<std::vector<std::string>> asked;
  std::vector<std::vector<std::string>> told;
};

class FakeOpener final : public UrlOpener {
 public:
  void open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

class FakeDeepLinks final : public DeepLinks {
 public:
  std::vector<std::string> start_links() override { return start; }
  void subscribe(std::function<void(const std::string&)> h) override { handler = std::move(h); }
  void offer_arguments(const std::vector<std::string>& arguments) override {
    offered.push_back(arguments);
  }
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
                                                          std::size_t) override {
    std::lock_guard lock(mutex);
    gets.push_back(url);
    if (get_error.empty()) return {HttpResponse{200, get_body}, {}};
    return {std::nullopt, get_error};
  }
  std::optional<std::string> post_json(const std::string& url, const std::string& body) override {
    std::lock_guard lock(mutex);
    posts.emplace_back(url, body);
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<std::string> gets;
  std::vector<std::pair<std::string, std::string>> posts;
  std::string get_body;
  std::string get_error;
};

class FakeProcesses final : public Processes {
 public:
  std::optional<std::string> start(const std::filesystem::path& p,
                                   const std::vector<std::string>& a) override {
    started.emplace_back(p, a);
    return std::nullopt;
  }
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> started;
};

class FakeTray final : public Tray {
 public:
  std::optional<std::string> create(const std::string& i, const std::string& t,
                                    const std::vector<MenuItem>& m,
                                    std::function<void(const std::string&)> on_item,
                                    std::function<void(TrayClick)> on_click) override {
    id = i;
    tooltip = t;
    menu = m;
    item_handler = std::move(on_item);
    click_handler = std::move(on_click);
    return std::nullopt;
  }
  bool set_menu(const std::string& i, const std::vector<MenuItem>& m) override {
    if (i != id) return false;
    menu = m;
    ++menu_updates;
    return true;
  }
  std::string id, tooltip;
  std::vector<MenuItem> menu;
  std::function<void(const std::string&)> item_handler;
  std::function<void(TrayClick)> click_handler;
  int menu_updates = 0;
};

class FakeShortcuts final : public GlobalShortcuts {
 public:
  std::optional<std::string> register_shortcut(
      const Shortcut& s, std::function<void(const Shortcut&, KeyState)> h) override {
    if (taken.count(s.key)) return std::string("already taken");
    handlers.emplace_back(s, std::move(h));
    return std::nullopt;
  }
  std::set<char> taken;
  std::vector<std::pair<Shortcut, std::function<void(const Shortcut&, KeyState)>>> handlers;
};

class FakeWindowList final : public WindowList {
 public:
  std::vector<WindowEntry> enumerate() override { return windows; }
  std::vector<WindowEntry> windows;
};

class FakeScreens final : public Screens {
 public:
  std::vector<Monitor> monitors() override { return list; }
  std::optional<Image> grab(const Rect& area, std::string& error) override {
    grabbed.push_back(area);
    if (!grab_error.empty()) {
      error = grab_error;
      return std::nullopt;
    }
    return image;
  }
  std::vector<Monitor> list;
  Image image;
  std::string grab_error;
  std::vector<Rect> grabbed;
};

class FakeAudio final : public AudioSystem {
 public:
  struct Stream final : LoopbackStream {
    explicit Stream(FakeAudio& a, std::string i) : audio(a), id(std::move(i)) {}
    ~Stream() override { audio.closed.push_back(id); }
    FakeAudio& audio;
    std::string id;
  };
  std::vector<RenderEndpoint> render_endpoints() override { return endpoints; }
  std::optional<std::string> default_render_name() override { return default_name; }
  std::unique_ptr<LoopbackStream> open_loopback(const RenderEndpoint& e, LoopbackHandlers h,
                                                std::string& error) override {
    if (failing.count(e.id)) {
      error = "cannot open " + e.id;
      return nullptr;
    }
    handlers[e.id] = std::move(h);
    return std::make_unique<Stream>(*this, e.id);
  }
  std::optional<bool> speakers_muted() override { return muted; }
  std::vector<RenderEndpoint> endpoints;
  std::optional<std::string> default_name;
  std::set<std::string> failing;
  std::map<std::string, LoopbackHandlers> handlers;
  std::vector<std::string> closed;
  std::optional<bool> muted = false;
};

}  // namespace talven::fakes
