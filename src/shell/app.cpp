#include "shell/app.h"

#include <iostream>

#include <utility>

#include "app_info.h"
#include "diag/diag.h"
#include "diag/panic.h"
#include "i18n/i18n.h"
#include "overlay/overlay_module.h"
#include "page_scripts.h"
#include "platform/desktop.h"
#include "platform/page.h"
#include "platform/system.h"
#include "platform/ui_thread.h"
#include "prefs/preferences.h"
#include "shell/deep_link.h"
#include "shell/origin.h"
#include "shell/page_rules.h"
#include "shell/window_labels.h"
#include "util/text.h"
#include "util/url.h"

namespace talven::shell {

namespace {
const std::string kMain(kMainWindow);
const std::string kOverlay(kOverlayWindow);
const std::string kPrompt(kPromptWindow);
const std::string kSignin(kSigninWindow);
constexpr const char* kUserAgentMark = "TALVENDesktop/";
}  // namespace

App::App(Ports ports, AppConfig config, const ModuleFactory& modules)
    : ports_(ports),
      config_(std::move(config)),
      reporter_(
          ports.http, config_.report_url, [] { return diag::current(); }, config_.report_spawn),
      tray_(std::make_unique<TrayShell>(*this)),
      workers_(config_.worker_threads, "talven-worker"),
      blocking_(config_.blocking_threads, "talven-blocking") {
  register_shell_commands();
  if (modules) modules_ = modules(*this);
  for (const auto& module : modules_) module->register_commands(commands_);
  page_api_ = std::make_unique<PageApi>(
      PageApiPorts{ports_.ui, ports_.desktop, ports_.transport, workers_, blocking_}, commands_,
      config_.service_origins);
}

App::~App() {
  // The panic path must not reach this App's reporter once it is gone.
  diag::remove_panic_hook(reporter_);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

std::optional<std::string> App::start_up() {
  // 1. Diagnostics, when the log folder is known.
  if (const auto folder = diag::log_folder(ports_.folders)) {
    // Owned by the process-wide slot rather than by this App: the log serves every thread,
    // the panic path included, for the rest of the run.
    auto diagnostics = std::make_shared<diag::Diagnostics>(ports_.clock, *folder, config_.version);
    diag::install(diagnostics);
    diagnostics->begin_run([this](std::vector<std::string> lines) {
      reporter_.send_report(diag::kReportUncleanExit, lines);
    });
    diag::install_panic_hook(reporter_, ports_.clock);
    watchdog_ = std::make_unique<diag::Watchdog>(ports_.clock, ports_.ui, reporter_);
    watchdog_->start();
  }
  for (const std::string& line : config_.start_notes) {
    diag::log(line);
    std::cerr << (line + "\n") << std::flush;
  }

  // 2. Preferences.
  const prefs::Prefs loaded = prefs::load_prefs(ports_.folders);
  *state_.preferences.lock() = loaded;

  // 3. Interface language.
  i18n::choose_language_at_start(loaded.ui_lang, ports_.languages);

  // 4. Links handed over by later starts.
  ports_.links.subscribe([this](const std::string& payload) {
    const Json urls = Json::parse(payload, nullptr, false);
    if (!urls.is_array() || urls.empty() || !urls.front().is_string()) return;
    handle_deep_link(urls.front().get<std::string>());
  });

  // 5-6. The main window: built at about:blank, given the user-agent token, then sent to the
  // service, so the very first request to the service carries the token. A start at sign-in
  // builds it hidden: the service's page still loads, so its session, the call detector's
  // prompt and the shortcuts work, and the window shows when the person asks for it.
  WindowOptions main = main_window_options();
  if (start_action_ == LaunchAction::Background) {
    diag::log("started in the background");
    main.visible = false;
    main.focus = false;
  }
  if (auto error = ports_.desktop.create_window(main)) return error;
  configure_service_webview(kMain);
  ports_.desktop.navigate(kMain, config_.service_origins.front() + "/");

  // 7. The link this process was started with.
  if (const auto links = ports_.links.start_links(); !links.empty())
    handle_deep_link(links.front());

  // The rest waits until the main window shows its first page, so that the service's page is
  // not kept waiting by work it does not need: the tray icon and the shortcuts ask the desktop
  // (a round trip each), the link registration starts helper programs, and the subsystems start
  // threads that poll windows and the network. A page that never arrives (a server that accepts
  // and never answers) holds it back at most kRestOfStartWait.
  start_rest_limit_ = std::jthread([this](std::stop_token stop) {
    if (ports_.clock.sleep_for(kRestOfStartWait, stop)) ports_.ui.post([this] { finish_start_up(); });
  });
  return std::nullopt;
}

void App::finish_start_up() {
  if (start_finished_ || exit_requested_) return;
  start_finished_ = true;
  start_rest_limit_.request_stop();

  // The desktop learns that links of the program's scheme come here; it starts helper programs,
  // so it runs off the UI thread.
  blocking_.post([this] {
    if (auto error = ports_.link_registration.register_scheme(std::string(kLinkScheme)))
      diag::log("link scheme not registered: " + *error);
  });

  // 8. The tray icon.
  if (auto error = tray_->start_tray(ports_.tray))
    diag::panic(std::string(kProductName) + " failed to start: " + *error);
  // 9. The global shortcuts.
  tray_->register_shortcuts(ports_.shortcuts);

  // 10 and on: the subsystems, in their order.
  for (const auto& module : modules_) module->start();

  if (const auto action = std::exchange(start_action_, std::nullopt)) perform(*action);
}

void App::perform(LaunchAction action) {
  switch (action) {
    case LaunchAction::Open: show_main(); break;
    case LaunchAction::SignIn: open_signin_window(); break;
    case LaunchAction::ToggleOverlay: tray_->owners().toggle_overlay(); break;
    // The option an installer sends to end the running program before it replaces the files:
    // an update held for the exit would start a second installer beside it.
    case LaunchAction::Quit:
      state_.keep_update_at_exit = true;
      quit_app();
      break;
    // Built hidden by `start_up`; asked of a running program, it leaves everything as it is.
    case LaunchAction::Background: break;
  }
}

void App::on_second_start(const std::vector<std::string>& given) {
  // The later start reads its own arguments the same way, but one of another version may not.
  const std::vector<std::string> arguments = arguments_in_effect(given);
  ports_.links.offer_arguments(arguments);
  for (const std::string& argument : arguments) {
    if (argument.starts_with(std::string(kLinkScheme) + "://")) {
      handle_deep_link(argument);
      return;
    }
  }
  if (const auto action = launch_action_in(arguments)) perform(*action);
  else show_main();
}

void App::on_exit_requested() {
  // What start-up left for later does not begin now: nothing would stop it.
  exit_requested_ = true;
  start_rest_limit_.request_stop();
  for (const auto& module : modules_) module->stop();
}

void App::on_exit() {
  if (diag::Diagnostics* diagnostics = diag::current()) diagnostics->end_run();
}

bool App::on_main_close_requested() {
  if (!state_.session_active.load()) return true;
  quit_app();
  return false;
}

void App::on_main_destroyed() { ports_.loop.request_exit(0); }

void App::quit_app() {
  if (!state_.session_active.load()) {
    ports_.loop.request_exit(0);
    return;
  }
  diag::log("quit during a call: ending it");
  events().emit(kEventAppClosing, nullptr);
  std::lock_guard lock(quit_mutex_);
  if (quit_waiter_.joinable()) return;  // one waiter is enough; it ends the program
  quit_waiter_ = std::jthread([this](std::stop_token stop) {
    const MonoTime deadline = ports_.clock.mono() + kQuitWait;
    while (state_.session_active.load() && ports_.clock.mono() < deadline)
      if (!ports_.clock.sleep_for(kQuitPoll, stop)) return;
    ports_.loop.request_exit(0);
  });
}

// ---------------------------------------------------------------------------------------------
// Window rules

std::string App::bridge_script() const {
  std::string origins = dump_compact(Json(config_.service_origins));
  std::string script = replace_all(page_scripts::kBridge, "__TALVEN_ORIGINS__", origins);
  // The web application branches on this value; it names the platform the service targets.
  return replace_all(script, "__TALVEN_PLATFORM__", "win32");
}

WindowOptions App::main_window_options() {
  WindowOptions o;
  o.label = kMain;
  o.title = std::string(kProductName);
  o.url = "about:blank";
  o.width = kMainWidth;
  o.height = kMainHeight;
  o.min_width = kMainMinWidth;
  o.min_height = kMainMinHeight;
  o.frame = false;
  o.visible = true;
  o.background = kMainBackground;
  o.capture_excluded = state_.preferences.get().hide_from_capture;
  add_service_page_rules(o);
  o.hooks.document_committed = [this](const std::string& url) {
    on_main_page_load();
    if (url != "about:blank") finish_start_up();
  };
  o.hooks.close_requested = [this] { return on_main_close_requested(); };
  o.hooks.destroyed = [this] { on_main_destroyed(); };
  return o;
}

void App::add_service_page_rules(WindowOptions& options) {
  options.init_scripts.push_back(bridge_script());
  options.hooks.navigation = [this](const std::string& target) {
    const NavigationDecision decision = on_service_navigation(target, config_.service_origins);
    if (decision.open_externally) open_externally(target);
    return decision.allow;
  };
  options.hooks.new_window = [this](const std::string& target, bool user_initiated) {
    if (on_service_new_window(target, config_.service_origins) == NewWindowDecision::ShowOverlay) {
      // No second window: the overlay shows instead.
      if (auto* overlay = find_module<overlay::OverlayModule>()) overlay->show_overlay();
      return;
    }
    // Only the person may send the program to the browser: a script of any frame, unasked,
    // could otherwise open any https address there, as often as it likes.
    if (user_initiated) open_externally(target);
  };
  options.hooks.permission = [this](const std::string& url, PagePermission kind) {
    return on_permission_request(url, kind, config_.service_origins);
  };
  options.hooks.process_failed = [this](int kind) { on_webview_process_failed(kind); };
}

void App::configure_service_webview(const std::string& label) {
  const auto agent = ports_.desktop.user_agent(label);
  if (agent && agent->find(kUserAgentMark) == std::string::npos)
    ports_.desktop.set_user_agent(label, *agent + " " + kUserAgentMark + config_.version);
}

void App::on_main_page_load() { set_session_active(false); }

void App::on_webview_process_failed(int kind) {
  const std::string line = "WebView2 process failed: kind " + std::to_string(kind);
  diag::log(line);
  reporter_.send_report(diag::kReportWebview, {line});
}

// ---------------------------------------------------------------------------------------------
// Operations

void App::show_main() {
  ports_.ui.post([this] {
    Desktop& d = ports_.desktop;
    if (!d.has_window(kMain)) return;
    d.unminimize(kMain);
    d.show(kMain);
    d.focus(kMain);
  });
}

void App::open_externally(const std::string& url) {
  if (may_open_externally(url)) ports_.opener.open(url);
}

void App::set_session_active(bool on) {
  const bool old = state_.session_active.exchange(on);
  if (old != on) diag::log(std::string("session active: ") + (on ? "true" : "false"));
  if (on || old) *state_.call_seen_at.lock() = ports_.clock.mono();
  if (on) {
    ports_.ui.post([this] { ports_.desktop.close(kPrompt); });
    return;
  }
  // The prompt's call was this session's: a later session started by hand has no call program
  // of its own, and captures every output device.
  if (old) state_.call_app.lock()->reset();
  stop_call_audio();
}

bool App::stop_call_audio(std::optional<std::uint64_t> capture) {
  std::optional<audio::CaptureHandle> handle;
  {
    auto running = state_.call_audio.lock();
    if (capture && (!running->has_value() || (*running)->id() != *capture)) return false;
    handle = std::exchange(*running, std::nullopt);
  }
  if (!handle) return true;
  // From here on no frame of it reaches the page.
  handle->request_stop();
  if (ports_.ui.is_ui_thread()) {
    // Dropped on a worker, outside the lock: ending the capture waits for its threads.
    workers_.post([ending = std::make_shared<audio::CaptureHandle>(std::move(*handle))]() mutable {
      ending.reset();
    });
  }
  return true;
}

void App::set_ui_lang(const std::string& code) {
  const auto lang = i18n::lang_from_code(code);
  if (!lang) return;
  const std::string chosen(i18n::code_of(*lang));
  {
    auto prefs = state_.preferences.lock();
    if (prefs->ui_lang != chosen) {
      prefs->ui_lang = chosen;
      prefs::save_prefs(ports_.folders, *prefs);
    }
  }
  if (i18n::swap_current_lang(*lang) == *lang) return;
  diag::log("interface language: " + chosen);
  ports_.ui.post([this] {
    ports_.desktop.set_title(kOverlay, std::string(i18n::ui_text(i18n::Text::overlay_title)));
  });
  refresh_tray_menu();
}

void App::handle_deep_link(const std::string& link) {
  if (const auto token = sign_in_token_of_link(link)) open_verify_page(*token, true);
}

void App::open_verify_page(const std::string& token, bool from_program_link) {
  const std::string address = config_.service_origins.front() + "/auth/verify" +
                              (from_program_link ? "?via=app" : "") + "#token=" + token;
  ports_.ui.post([this, address] {
    if (!ports_.desktop.has_window(kMain)) return;
    ports_.desktop.navigate(kMain, address);
  });
  show_main();
}

void App::refresh_tray_menu() {
  std::function<void()> refresher;
  {
    std::lock_guard lock(tray_mutex_);
    refresher = tray_refresher_;
  }
  if (refresher) refresher();
}

void App::set_tray_refresher(std::function<void()> refresher) {
  std::lock_guard lock(tray_mutex_);
  tray_refresher_ = std::move(refresher);
}

void App::open_signin_window() {
  WindowOptions o;
  o.label = kSignin;
  o.title = std::string(i18n::ui_text(i18n::Text::signin_title));
  o.url = local_page_url("signin.html?lang=" + std::string(i18n::current_lang_code()));
  o.width = kSigninWidth;
  o.height = kSigninHeight;
  o.resizable = false;
  o.frame = true;
  o.background = kMainBackground;
  o.capture_excluded = state_.preferences.get().hide_from_capture;
  o.hooks.navigation = [](const std::string& target) { return on_local_navigation(target); };
  // Shown, with the focus for the paste, once its page has loaded: mapped before, it shows
  // empty for a moment.
  o.visible = false;
  // Only the first load takes the focus; a later one leaves it where the person put it.
  o.hooks.loaded = [this, shown = std::make_shared<bool>(false)](bool) {
    if (std::exchange(*shown, true)) return;
    ports_.desktop.show(kSignin);
    ports_.desktop.focus(kSignin);
  };
  ports_.ui.post([this, o = std::move(o)] {
    Desktop& d = ports_.desktop;
    if (d.has_window(kSignin)) {
      d.unminimize(kSignin);
      d.show(kSignin);
      d.focus(kSignin);
      return;
    }
    // A window that cannot be built leaves nothing to do: the tray item can be chosen again.
    d.create_window(o);
  });
}

bool App::signin_link(const std::string& window_label, const std::string& value) {
  if (window_label != kSignin) return false;
  const auto token = token_of_pasted_link(value, config_.service_origins);
  if (!token) return false;
  open_verify_page(*token, false);
  ports_.ui.post([this] { ports_.desktop.close(kSignin); });
  return true;
}

// ---------------------------------------------------------------------------------------------
// The shell's own commands

void App::register_shell_commands() {
  using enum ArgKind;
  const auto done = [](auto&& action) {
    return [action](const Invocation& invocation, const DecodedArgs& args) {
      action(invocation, args);
      return CommandResult::success();
    };
  };
  commands_.add({"app_version",
                 {},
                 CallerRule::None,
                 Pool::Worker,
                 [this](const Invocation&, const DecodedArgs&) {
                   return CommandResult::success(config_.version);
                 }});
  commands_.add({"main_show",
                 {},
                 CallerRule::CheckCaller,
                 Pool::Worker,
                 done([this](const Invocation&, const DecodedArgs&) { show_main(); })});
  commands_.add({"set_title_bar_theme",
                 {{"dark", Boolean}},
                 CallerRule::CheckCaller,
                 Pool::Worker,
                 done([this](const Invocation& invocation, const DecodedArgs& args) {
                   ports_.ui.post(
                       [this, label = invocation.window_label, dark = args.flag("dark")] {
                         ports_.desktop.set_dark_theme(label, dark);
                       });
                 })});
  commands_.add({"ui_lang",
                 {{"lang", Text}},
                 CallerRule::CheckCaller,
                 Pool::Worker,
                 done([this](const Invocation&, const DecodedArgs& args) {
                   set_ui_lang(args.text("lang"));
                 })});
  commands_.add({"session_active",
                 {{"on", Boolean}},
                 CallerRule::CheckCaller,
                 Pool::Worker,
                 done([this](const Invocation&, const DecodedArgs& args) {
                   set_session_active(args.flag("on"));
                 })});
  // The caller rule answers false to any window but the sign-in window before this runs.
  commands_.add({"signin_link",
                 {{"value", Text}},
                 CallerRule::SigninWindow,
                 Pool::Worker,
                 [this](const Invocation& invocation, const DecodedArgs& args) {
                   return CommandResult::success(
                       signin_link(invocation.window_label, args.text("value")));
                 }});
}

}  // namespace talven::shell
