#pragma once
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diag/report.h"
#include "diag/watchdog.h"
#include "platform/desktop.h"
#include "shell/app_state.h"
#include "shell/commands.h"
#include "util/thread_pool.h"

namespace talven {
class AudioSystem;
class Clock;
class DeepLinks;
class Desktop;
class Dialogs;
class EventLoop;
class Folders;
class GlobalShortcuts;
class Http;
class PageEvents;
class Processes;
class Screens;
class SystemLanguages;
class Tray;
class UiThread;
class UrlOpener;
class WindowList;
}  // namespace talven

namespace talven::shell {

// Everything the program reaches outside itself.
struct Ports {
  Clock& clock;
  UiThread& ui;
  EventLoop& loop;
  Desktop& desktop;
  PageEvents& events;
  Dialogs& dialogs;
  UrlOpener& opener;
  DeepLinks& links;
  Folders& folders;
  SystemLanguages& languages;
  Http& http;
  Processes& processes;
};

struct AppConfig {
  std::vector<std::string> service_origins;  // the first is the service origin itself
  std::string version;
  std::string report_url;
  diag::Reporter::Spawn report_spawn = diag::Reporter::detached_thread;
  std::size_t worker_threads = 4;
  std::size_t blocking_threads = 4;
};

// Main window geometry and colour.
inline constexpr int kMainWidth = 1240, kMainHeight = 820;
inline constexpr int kMainMinWidth = 860, kMainMinHeight = 560;
inline constexpr Rgba kMainBackground{0x0B, 0x11, 0x20, 0xFF};
inline constexpr std::chrono::milliseconds kQuitWait{2500};
inline constexpr std::chrono::milliseconds kQuitPoll{100};

// The application handle: the shared state, the ports and the program's life cycle. Commands,
// handlers and background threads reach everything through it.
class App {
 public:
  App(Ports ports, AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppState& state() { return state_; }
  Ports& ports() { return ports_; }
  const AppConfig& config() const { return config_; }
  diag::Reporter& reporter() { return reporter_; }
  ThreadPool& workers() { return workers_; }
  ThreadPool& blocking() { return blocking_; }

  // ---- life cycle (UI thread) ----
  // The ordered start-up; an error text is fatal.
  std::optional<std::string> start_up();
  void on_second_start(const std::vector<std::string>& arguments);
  void on_exit_requested();
  void on_exit();
  // Main-window close request: false keeps the window open (a session runs; quitting instead).
  bool on_main_close_requested();
  void on_main_destroyed();
  // Thread: any. Returns at once; the exit follows.
  void quit_app();

  // ---- window rules (UI thread) ----
  WindowOptions main_window_options();
  // The bridge script with its placeholders filled.
  std::string bridge_script() const;
  void add_service_page_rules(WindowOptions& options);
  void configure_service_webview(const std::string& label);
  void on_main_page_load();
  void on_webview_process_failed(int kind);

  // ---- operations (thread: any) ----
  void show_main();
  void open_externally(const std::string& url);
  void set_session_active(bool on);
  void stop_call_audio();
  void set_ui_lang(const std::string& code);
  void handle_deep_link(const std::string& link);
  void open_verify_page(const std::string& token, bool from_program_link);

  // ---- commands (worker threads) ----
  CommandResult run_command(const CommandInfo& command, const Invocation& invocation,
                            const DecodedArgs& args);

 private:
  Ports ports_;
  AppConfig config_;
  AppState state_;
  diag::Reporter reporter_;
  std::unique_ptr<diag::Watchdog> watchdog_;
  ThreadPool workers_;
  ThreadPool blocking_;
  std::mutex quit_mutex_;
  std::jthread quit_waiter_;
};

// A sign-in token: 20 to 200 ASCII letters, digits, "-" or "_".
bool is_valid_token(std::string_view token);

}  // namespace talven::shell
