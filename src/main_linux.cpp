// The program entry on Linux: wires the Qt and Linux adapters to the application and runs the
// event loop.
#include <malloc.h>
#include <unistd.h>

#include <iostream>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QWebEngineProfile>

#include <memory>

#include "app_info.h"
#include "build_config.h"
#include "diag/panic.h"
#include "platform/clock.h"
#include "modules.h"
#include "platform/curl/curl_http.h"
#include "platform/linux/linux_system.h"
#include "platform/linux/packagekit_updates.h"
#include "platform/linux/portal_screens.h"
#include "platform/linux/portal_shortcuts.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/pulse_recorders.h"
#include "platform/linux/session.h"
#include "platform/linux/x11_screen.h"
#include "platform/linux/x11_window.h"
#include "platform/linux/x11_shortcuts.h"
#include "platform/linux/x11_window_list.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/linux/xdg_link_registration.h"
#include "platform/qt/qt_desktop.h"
#include "platform/posix/posix_launcher.h"
#include "platform/qt/qt_system.h"
#include "platform/qt/qt_tray.h"
#include "shell/app.h"
#include "shell/deep_link.h"
#include "shell/launch_actions.h"
#include "shell/origin.h"
#include "shell/program_entry.h"
#include "shell/window_labels.h"

namespace {

// Starts programs by path (the shell's Processes port). Installers do not come through here:
// the verified launcher starts exactly the bytes it hashed.
class PosixProcesses final : public talven::Processes {
 public:
  std::optional<std::string> start(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) override {
    QStringList list;
    for (const auto& a : arguments) list << QString::fromStdString(a);
    if (!QProcess::startDetached(QString::fromStdString(program.string()), list))
      return "cannot start " + program.string();
    return std::nullopt;
  }
};

std::string resource_bytes(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

// The program's life from its start to the end of its event loop, everything it made ended.
int run(int argc, char** argv, talven::linux_platform::PackageKitUpdates& packages) {
  using namespace talven;
  // Page frames drawn without a GPU and Qt's images are megabytes each. After the first such
  // block is freed, glibc raises its mmap threshold to that size, so later ones come from the
  // heap, and a heap that has held them cannot shrink while anything small lies above them: over
  // a call the freed frames kept growing the process (5 MiB a minute with call audio running).
  // A fixed threshold keeps large blocks in mappings of their own, returned when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const auto session = linux_platform::choose_session(linux_platform::process_env());
  if (session.error) {
    std::cerr << (std::string(kProductName) + " failed to start: " + *session.error + "\n");
    return 1;
  }
  if (session.qt_platform) qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(*session.qt_platform));
  const bool wayland = session.kind == linux_platform::SessionKind::Wayland;
  const QByteArray local_scheme(shell::kLocalScheme.data(),
                                static_cast<int>(shell::kLocalScheme.size()));
  qt::LocalPages::register_scheme(local_scheme);
  QApplication::setApplicationName(QString::fromUtf8(kProductName.data(), kProductName.size()));
  QApplication::setApplicationVersion(QString::fromUtf8(kVersion.data(), kVersion.size()));
  QApplication::setDesktopFileName(QString::fromUtf8(kAppIdentifier.data(), kAppIdentifier.size()));
  QApplication qapp(argc, argv);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/pages/icon.png")));
  QApplication::setQuitOnLastWindowClosed(false);

  // A link of the program's scheme as the first argument is the whole start.
  const std::vector<std::string> arguments =
      shell::arguments_in_effect(std::vector<std::string>(argv, argv + argc));
  qt::SingleInstance instance(QString::fromUtf8(kAppIdentifier.data(), kAppIdentifier.size()) +
                              "-" + QString::number(::getuid()));
  if (instance.hand_over_or_listen(arguments)) return 0;
  const auto start_action = shell::launch_action_in(arguments);
  // A launcher's "Quit" with no instance running: there is nothing to end.
  if (start_action == shell::LaunchAction::Quit) return 0;

  qt::QtUiThread ui;
  linux_platform::XdgFolders folders;
  linux_platform::LocaleLanguages languages;
  qt::XdgOpener opener;
  shell::ArgumentDeepLinks links(arguments, shell::deep_link_in_arguments);
  PosixProcesses processes;
  posix::PosixLauncher launcher;
  qt::QtTray tray;
  // In a Wayland session an X grab hears keys only while an XWayland window has the focus.
  std::unique_ptr<GlobalShortcuts> shortcuts;
  if (wayland)
    shortcuts = std::make_unique<linux_platform::PortalShortcuts>(ui, [](const std::string& line) {
      // One write for the whole line, so a line another thread writes cannot split it.
      std::cerr << ("shortcut not available: " + line + "\n") << std::flush;
    });
  else
    shortcuts = std::make_unique<linux_platform::X11Shortcuts>(ui);
  linux_platform::XdgLinkRegistration link_registration(
      folders.app_data(), linux_platform::xdg_data_dirs(linux_platform::process_env()),
      shell::program_entry(), resource_bytes(QStringLiteral(":/pages/icon.png")));
  linux_platform::XdgAutostart autostart(
      folders.roaming_data(), linux_platform::xdg_config_dirs(linux_platform::process_env()),
      shell::program_entry(), linux_platform::running_program(),
      {std::string(shell::kBackgroundArgument)});
  // Static: a report thread still posting when main returns keeps a reference to it.
  static curl_adapter::CurlHttp http;

  // One persistent profile: sign-in cookies and the page's local storage survive restarts.
  QWebEngineProfile profile(QStringLiteral("talven"));
  if (const auto base = folders.app_data()) {
    const auto data = *base / std::string(kAppIdentifier);
    profile.setPersistentStoragePath(QString::fromStdString((data / "webview").string()));
    profile.setCachePath(QString::fromStdString((data / "webview-cache").string()));
  }
  profile.setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  qt::LocalPages local_pages(
      QString::fromUtf8(shell::kLocalHost.data(), static_cast<int>(shell::kLocalHost.size())));
  profile.installUrlSchemeHandler(local_scheme, &local_pages);

  linux_platform::X11Windows native_windows;
  linux_platform::X11WindowList window_list;
  linux_platform::X11Screens x11_screens;
  // XWayland's root window shows X clients only; the portal takes the whole picture.
  std::optional<linux_platform::PortalScreens> portal_screens;
  if (wayland) portal_screens.emplace(x11_screens);
  Screens& screens = wayland ? static_cast<Screens&>(*portal_screens) : x11_screens;
  linux_platform::PulseAudioSystem audio;
  // Who holds a microphone, for the call detector; this process and its web engine's are ours.
  linux_platform::PulseRecorders recorders(static_cast<std::uint32_t>(getpid()));
  qt::QtDesktop desktop(profile, native_windows);
  qt::QtDialogs dialogs(ui, [&desktop]() -> QWidget* { return desktop.window(std::string(shell::kMainWindow)); });
  std::unique_ptr<shell::App> app;
  qt::QtEventLoop loop(ui, [&] { app->on_exit_requested(); });

  shell::AppConfig config;
  config.service_origins = shell::service_origins();
  config.version = std::string(kVersion);
  config.report_url = shell::service_origin() + "/api/desktop/report";
  config.start_notes.push_back(session.log_line);
  if (wayland)
    config.start_notes.push_back(
        "call detection sees XWayland windows only: a meeting app that draws as a Wayland client "
        "is found by its microphone alone");
  app = std::make_unique<shell::App>(
      shell::Ports{system_clock(), ui, loop, desktop, desktop, dialogs, opener, links, folders,
                   languages, http, processes, tray, *shortcuts, link_registration, autostart},
      config,
      [&](shell::App& a) { return subsystem_modules(a, {window_list, audio, launcher, screens, recorders, &packages}); });
  desktop.set_inbox(&app->page_api());

  instance.on_second_start([&](std::vector<std::string> args) { app->on_second_start(args); });
  if (start_action) app->act_after_start(*start_action);

  if (const auto error = app->start_up()) diag::panic(std::string(kProductName) + " failed to start: " + *error);

  const int code = QApplication::exec();
  ui.close();
  // Tasks still queued for the UI thread will never run; dropping them releases any worker that
  // waits for one, so the worker pools can end.
  QCoreApplication::removePostedEvents(nullptr);
  app->on_exit();
  desktop.destroy_all();
  return code;
}

int main(int argc, char** argv) {
  using namespace talven;
  linux_platform::PackageKitUpdates::Settings settings;
  settings.program = build::kInstalledProgram;
  settings.repository = std::string(build::kServiceOrigin) + "/apt";
  linux_platform::PackageKitUpdates packages(settings);
  const int code = run(argc, argv, packages);
  // After an update, the new version starts in this process's place, once every window, thread
  // and the single-instance socket of this one are gone. Preferences were saved as they changed.
  if (packages.restart_requested()) {
    std::cerr << (linux_platform::replace_process_with(packages.program()) + "\n") << std::flush;
    return 1;
  }
  return code;
}
