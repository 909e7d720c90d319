#pragma once
#include <chrono>
#include <functional>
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
#include "shell/launch_actions.h"
#include "shell/module.h"
#include "shell/page_api.h"
#include "shell/tray.h"
#include "util/thread_pool.h"

namespace talven {
class AudioSystem;
class Autostart;
class Clock;
class DeepLinks;
class Desktop;
class Dialogs;
class EventLoop;
class Folders;
class GlobalShortcuts;
class Http;
class LinkRegistration;
class PageTransport;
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
  PageTransport& transport;
  Dialogs& dialogs;
  UrlOpener& opener;
  DeepLinks& links;
  Folders& folders;
  SystemLanguages& languages;
  Http& http;
  Processes& processes;
  Tray& tray;
  GlobalShortcuts& shortcuts;
  LinkRegistration& link_registration;
  Autostart& autostart;
};

struct AppConfig {
  std::vector<std::string> service_origins;  // the first is the service origin itself
  std::string version;
  std::string report_url;
  diag::Reporter::Spawn report_spawn = diag::Reporter::detached_thread;
  std::size_t worker_threads = 4;
  std::size_t blocking_threads = 4;
  // What the platform says of the session the program runs in (one line each), logged as soon
  // as the log is open and written to standard error.
  std::vector<std::string> start_notes{};
};

// The longest the start-up waits for the main window's first page before it goes on.
inline constexpr std::chrono::seconds kRestOfStartWait{3};

// Main window geometry and colour.
inline constexpr int kMainWidth = 1240, kMainHeight = 820;
inline constexpr int kMainMinWidth = 860, kMainMinHeight = 560;
inline constexpr int kSigninWidth = 460, kSigninHeight = 300;
inline constexpr Rgba kMainBackground{0x0B, 0x11, 0x20, 0xFF};
inline constexpr std::chrono::milliseconds kQuitWait{2500};
inline constexpr std::chrono::milliseconds kQuitPoll{100};

class App;
// Builds the subsystem modules, in start-up order.
using ModuleFactory = std::function<std::vector<std::unique_ptr<Module>>(App&)>;

// The application handle: the shared state, the ports and the program's life cycle. Commands,
// handlers and background threads reach everything through it.
class App {
 public:
  // Builds the shell's own commands and the modules' ones; the page API is ready afterwards.
  App(Ports ports, AppConfig config, const ModuleFactory& modules = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppState& state() { return state_; }
  Ports& ports() { return ports_; }
  const AppConfig& config() const { return config_; }
  diag::Reporter& reporter() { return reporter_; }
  ThreadPool& workers() { return workers_; }
  ThreadPool& blocking() { return blocking_; }
  const CommandTable& commands() const { return commands_; }
  // The page API: what the transport hands page messages to, and events to every page.
  PageApi& page_api() { return *page_api_; }
  PageEvents& events() { return *page_api_; }
  // The module of type M, or null.
  template <class M>
  M* find_module() {
    for (const auto& module : modules_)
      if (auto* found = dynamic_cast<M*>(module.get())) return found;
    return nullptr;
  }

  // ---- life cycle (UI thread) ----
  // The ordered start-up up to the main window and the link it was started with; an error text
  // is fatal. The steps after it follow in `finish_start_up`.
  std::optional<std::string> start_up();
  // The rest of the start-up (tray, shortcuts, link registration, subsystems), once, when the
  // main window has committed its first page or kRestOfStartWait after `start_up`, whichever is
  // first; never once the exit was requested. A tray icon that cannot be built is fatal.
  void finish_start_up();
  // A later start's arguments: a link of the program's scheme, else a launcher action, else
  // the main window comes forward.
  void on_second_start(const std::vector<std::string>& arguments);
  // A launcher action this process was started with: done once the start-up has finished.
  // Background is the exception: it is how `start_up` builds the main window (hidden), so it
  // must be given before.
  void act_after_start(LaunchAction action) { start_action_ = action; }
  void perform(LaunchAction action);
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
  // A new document was committed in the main window (a navigation or a reload).
  void on_main_page_load();
  void on_webview_process_failed(int kind);

  // ---- operations (thread: any) ----
  void show_main();
  void open_externally(const std::string& url);
  void set_session_active(bool on);
  // Stops the running capture; with `capture`, only when it is that one (a page stopping an old
  // track must not end the new one). False when a named capture was not the one running. On the
  // UI thread it only asks the capture to end: a worker waits for its threads, which can take
  // seconds when the sound server is slow.
  bool stop_call_audio(std::optional<std::uint64_t> capture = std::nullopt);
  void set_ui_lang(const std::string& code);
  void handle_deep_link(const std::string& link);
  void open_verify_page(const std::string& token, bool from_program_link);
  // Rebuilds the tray menu so it shows the current state; a no-op until the tray sets how.
  void refresh_tray_menu();
  void set_tray_refresher(std::function<void()> refresher);
  // The sign-in window, or the keyboard focus for it when it is open already.
  void open_signin_window();
  // A pasted sign-in link from the sign-in window: true when it was accepted.
  bool signin_link(const std::string& window_label, const std::string& value);

  // The tray icon, its menu and the global shortcuts; the modules put their operations into its
  // owners while they are built.
  TrayShell& tray() { return *tray_; }

 private:
  void register_shell_commands();

  Ports ports_;
  AppConfig config_;
  AppState state_;
  diag::Reporter reporter_;
  std::unique_ptr<diag::Watchdog> watchdog_;
  CommandTable commands_;
  // Destroyed in reverse: the pools end (finishing their running tasks) before the modules and
  // the page API that those tasks use.
  std::unique_ptr<PageApi> page_api_;
  std::vector<std::unique_ptr<Module>> modules_;
  // Outlives the pools: a task may still refresh the menu while they end.
  std::unique_ptr<TrayShell> tray_;
  ThreadPool workers_;
  ThreadPool blocking_;
  std::mutex tray_mutex_;
  std::function<void()> tray_refresher_;
  std::mutex quit_mutex_;
  std::jthread quit_waiter_;
  bool start_finished_ = false;  // UI thread
  std::optional<LaunchAction> start_action_;  // UI thread
  bool exit_requested_ = false;  // UI thread
  // Last: ended first, before anything its posted task uses.
  std::jthread start_rest_limit_;
};

}  // namespace talven::shell
