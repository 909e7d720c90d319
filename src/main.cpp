// The program entry: wires the Qt and Linux adapters to the application and runs the event loop.
#include <unistd.h>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QWebEngineProfile>

#include <memory>

#include "app_info.h"
#include "build_config.h"
#include "diag/panic.h"
#include "platform/clock.h"
#include "platform/curl/curl_http.h"
#include "platform/linux/linux_system.h"
#include "platform/qt/qt_desktop.h"
#include "platform/qt/qt_system.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "shell/origin.h"

namespace {

// Starts programs for the updater (the installer); nothing else starts processes.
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

}  // namespace

int main(int argc, char** argv) {
  using namespace talven;
  qt::LocalPages::register_scheme();
  QApplication::setApplicationName(QString::fromUtf8(kProductName.data(), kProductName.size()));
  QApplication::setApplicationVersion(QString::fromUtf8(kVersion.data(), kVersion.size()));
  QApplication::setDesktopFileName(QString::fromUtf8(kAppIdentifier.data(), kAppIdentifier.size()));
  QApplication qapp(argc, argv);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/pages/icon.png")));
  QApplication::setQuitOnLastWindowClosed(false);

  const std::vector<std::string> arguments(argv, argv + argc);
  qt::SingleInstance instance(QString::fromUtf8(kAppIdentifier.data(), kAppIdentifier.size()) +
                              "-" + QString::number(::getuid()));
  if (instance.hand_over(arguments)) return 0;

  qt::QtUiThread ui;
  linux_platform::XdgFolders folders;
  linux_platform::LocaleLanguages languages;
  qt::QtDialogs dialogs(ui);
  qt::XdgOpener opener;
  qt::QtDeepLinks links(arguments);
  PosixProcesses processes;
  // Static: a report thread still posting when main returns keeps a reference to it.
  static curl_adapter::CurlHttp http;

  // One persistent profile: sign-in cookies and the page's local storage survive restarts.
  QWebEngineProfile profile(QStringLiteral("talven"));
  const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" +
                       QString::fromUtf8(kAppIdentifier.data(), kAppIdentifier.size());
  profile.setPersistentStoragePath(data + "/webview");
  profile.setCachePath(data + "/webview-cache");
  profile.setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  qt::LocalPages local_pages;
  profile.installUrlSchemeHandler(
      QByteArray(shell::kLocalScheme.data(), static_cast<int>(shell::kLocalScheme.size())),
      &local_pages);

  qt::QtDesktop desktop(profile, ui);
  std::unique_ptr<shell::App> app;
  qt::QtEventLoop loop(ui, [&] { app->on_exit_requested(); });

  shell::AppConfig config;
  config.service_origins = shell::service_origins();
  config.version = std::string(kVersion);
  config.report_url = shell::service_origin() + "/api/desktop/report";
  app = std::make_unique<shell::App>(
      shell::Ports{system_clock(), ui, loop, desktop, desktop, dialogs, opener, links, folders,
                   languages, http, processes},
      config);
  shell::Dispatcher dispatcher(*app);
  desktop.set_dispatcher(&dispatcher);

  instance.listen([&](std::vector<std::string> args) { app->on_second_start(args); });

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
