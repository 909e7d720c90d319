// The program entry on Windows: wires the Win32 and WebView2 adapters to the application, as
// main_linux.cpp does with the Qt and Linux ones, and runs the message loop.
#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "app_info.h"
#include "build_config.h"
#include "diag/panic.h"
#include "i18n/i18n.h"
#include "modules.h"
#include "platform/clock.h"
#include "platform/curl/curl_http.h"
#include "platform/windows/gdi_screen.h"
#include "platform/windows/wasapi_audio.h"
#include "platform/windows/wasapi_recorders.h"
#include "platform/windows/webview2/webview2_runtime.h"
#include "platform/windows/wide.h"
#include "platform/windows/win_autostart.h"
#include "platform/windows/win_desktop.h"
#include "platform/windows/win_dialogs.h"
#include "platform/windows/win_instance.h"
#include "platform/windows/win_launcher.h"
#include "platform/windows/win_link_registration.h"
#include "platform/windows/win_native_window.h"
#include "platform/windows/win_resources.h"
#include "platform/windows/win_shell.h"
#include "platform/windows/win_shortcuts.h"
#include "platform/windows/win_system.h"
#include "platform/windows/win_tray.h"
#include "platform/windows/win_ui_thread.h"
#include "platform/windows/win_window_list.h"
#include "prefs/preferences.h"
#include "shell/app.h"
#include "shell/deep_link.h"
#include "shell/launch_actions.h"
#include "shell/origin.h"
#include "shell/window_labels.h"

namespace {

using namespace talven;

// The host WebView2 serves the program's own pages under: a name under ".localhost" never
// leaves the machine, and the desktop answers every request for it.
constexpr char kLocalPagesHost[] = "talven-local.localhost";

// Standard error as the person's console has it: a program of the GUI subsystem has one when it
// was started from a console (or by a test), and none otherwise.
void write_error_line(const std::string& line) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Starts programs by path (the shell's Processes port), each argument quoted for the standard
// command-line parser. Installers do not come through here: the verified launcher starts
// exactly the bytes it hashed.
class WinProcesses final : public Processes {
 public:
  std::optional<std::string> start(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) override {
    std::wstring line = windows::command_line(program, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
      return "cannot start " + program.string() + ": " + windows::system_message(GetLastError());
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::nullopt;
  }
};

std::vector<std::string> process_arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (list == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(windows::to_utf8(list[i]));
  LocalFree(list);
  return arguments;
}

// The longest a notice waits for the person: a taskbar that never shows it (none at all, or
// notifications switched off) must not keep the program.
constexpr UINT kNoticeLimitMs = 5 * 60 * 1000;

// A start at sign-in has no one in front of it yet, and a message box would wait on top of
// whatever the person opens first. Instead the tray says, in the person's language, what is
// missing; a click on the notice (or on the icon) opens the runtime's download page. The program
// ends once the notice is clicked, times out or is closed. False when no tray icon can be shown.
bool notify_runtime_missing() {
  windows::KnownFolders folders;
  windows::WinLanguages languages;
  i18n::choose_language_at_start(prefs::load_prefs(folders).ui_lang, languages);
  windows::WinTray tray(windows::program_icon(GetSystemMetrics(SM_CXSMICON)));
  const std::string name(kProductName);
  bool open = false;
  const auto end = [&open](bool clicked) {
    open = clicked;
    PostQuitMessage(0);
  };
  if (tray.create(name, name, {}, {}, [&end](TrayClick click) {
        if (click == TrayClick::Left) end(true);
      }))
    return false;
  tray.show_notice(name, name, std::string(i18n::ui_text(i18n::Text::runtime_missing_notice)), end);
  const UINT_PTR limit = SetTimer(nullptr, 0, kNoticeLimitMs, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == nullptr && message.message == WM_TIMER && message.wParam == limit) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  KillTimer(nullptr, limit);
  if (open)
    ShellExecuteW(nullptr, L"open", windows::kRuntimeDownloadPage, nullptr, nullptr, SW_SHOWNORMAL);
  return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // WebView2 and the shell's dialogs live in a single-threaded apartment on the UI thread.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    write_error_line(std::string(kProductName) + " failed to start: COM is not available");
    return 1;
  }
  const std::wstring product = windows::to_wide(kProductName);
  // A link of the program's scheme as the first argument is the whole start: the registered
  // command hands links over as "%1", and a link with a quote of its own would add options.
  const std::vector<std::string> arguments = shell::arguments_in_effect(process_arguments());

  windows::WinUiThread ui;
  windows::WinSingleInstance single_instance(std::string(kAppIdentifier), ui);
  if (single_instance.hand_over_or_listen(arguments)) return 0;
  const auto start_action = shell::launch_action_in(arguments);
  // A launcher's "Quit" with no instance running: there is nothing to end.
  if (start_action == shell::LaunchAction::Quit) return 0;

  // Every window needs the runtime: without it the person is told where to get it.
  const windows::RuntimeLookup lookup =
      windows::find_webview2_runtime(windows::system_runtime_probe());
  std::optional<windows::LoadedRuntime> runtime;
  std::string runtime_failure = lookup.failure;
  if (lookup.runtime) {
    windows::RuntimeLoad load = windows::load_runtime(*lookup.runtime);
    if (load.loaded)
      runtime = *load.loaded;
    else
      runtime_failure = load.error;
  }
  if (!runtime) {
    if (start_action != shell::LaunchAction::Background || !notify_runtime_missing())
      MessageBoxW(nullptr, windows::runtime_missing_text(product).c_str(), product.c_str(),
                  MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    write_error_line(std::string(kProductName) +
                     " failed to start: the Microsoft Edge WebView2 Runtime is missing (" +
                     runtime_failure + ")");
    return 1;
  }

  windows::KnownFolders folders;
  windows::WinLanguages languages;
  windows::WinOpener opener([](const std::string& line) { write_error_line(line); });
  shell::ArgumentDeepLinks links(arguments, shell::deep_link_in_arguments);
  WinProcesses processes;
  windows::WinLauncher launcher;
  windows::WinTray tray(windows::program_icon(GetSystemMetrics(SM_CXSMICON)));
  windows::WinShortcuts shortcuts(ui);
  windows::WinLinkRegistration link_registration{std::string(kProductName)};
  // The value the installer writes too, under the product's name.
  windows::WinAutostart autostart(product, {std::string(shell::kBackgroundArgument)});
  // Static: a report thread still posting when wWinMain returns keeps a reference to it.
  static curl_adapter::CurlHttp http;
  windows::WinNativeWindows native_windows;
  windows::WinWindowList window_list;
  windows::GdiScreens screens;
  windows::WasapiAudioSystem audio;
  // Who holds a microphone, for the call detector; this process and its WebView2's are ours.
  windows::WasapiRecorders recorders(GetCurrentProcessId());

  // One persistent profile: sign-in cookies and the page's local storage survive restarts.
  std::wstring profile;
  if (const auto base = folders.local_data())
    profile = (*base / std::string(kAppIdentifier) / "webview").wstring();
  windows::WebViewSetup setup;
  setup.create_environment = [loaded = *runtime, profile](IUnknown* options, IUnknown* handler) {
    return windows::create_environment(loaded, profile.empty() ? nullptr : profile.c_str(), options,
                                       handler);
  };
  // Media plays without a gesture, as the call prompt's and the service's sounds expect.
  setup.browser_arguments =
      L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
      L"--autoplay-policy=no-user-gesture-required";
  setup.page_api_script = windows::resource_bytes(L"shell.js").value_or("");
  setup.local_file = [](std::string_view name) {
    return windows::resource_bytes(windows::to_wide(name));
  };
  setup.local_base =
      std::string(shell::kLocalScheme) + "://" + std::string(shell::kLocalHost) + "/";
  setup.local_host = kLocalPagesHost;
  windows::WinDesktop desktop(instance, windows::program_icon(GetSystemMetrics(SM_CXICON)),
                              native_windows, std::move(setup));
  windows::WinDialogs dialogs(
      ui, [&desktop] { return desktop.handle(std::string(shell::kMainWindow)); });
  std::unique_ptr<shell::App> app;
  windows::WinEventLoop loop(ui, [&] { app->on_exit_requested(); });

  shell::AppConfig config;
  config.service_origins = shell::service_origins();
  config.version = std::string(kVersion);
  config.report_url = shell::service_origin() + "/api/desktop/report";
  config.start_notes.push_back(
      "Windows, WebView2 runtime " +
      (lookup.runtime->version.empty()
           ? std::string("from ") + windows::to_utf8(lookup.runtime->folder.wstring())
           : windows::to_utf8(lookup.runtime->version)));
  app = std::make_unique<shell::App>(
      shell::Ports{system_clock(), ui, loop, desktop, desktop, dialogs, opener, links, folders,
                   languages, http, processes, tray, shortcuts, link_registration, autostart},
      config, [&](shell::App& a) {
        return subsystem_modules(a, {window_list, audio, launcher, screens, recorders, nullptr});
      });
  desktop.set_inbox(&app->page_api());

  single_instance.on_second_start(
      [&](std::vector<std::string> args) { app->on_second_start(args); });
  if (start_action) app->act_after_start(*start_action);

  if (const auto error = app->start_up())
    diag::panic(std::string(kProductName) + " failed to start: " + *error);

  const int code = loop.run();
  // Tasks still queued will never run; dropping them releases any worker that waits for one, so
  // the worker pools can end.
  ui.close();
  app->on_exit();
  desktop.destroy_all();
  app.reset();
  CoUninitialize();
  return code;
}
