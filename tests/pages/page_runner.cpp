// Runs a test page in Qt WebEngine, the engine the program itself uses, and reports its result.
//
//   talven_page_runner PAGE_URL [--native ROOT] [--origins JSON] [--transport webview2]
//                     [SCRIPT...]
//
// The SCRIPTs are injected as the program injects its page scripts: one script, in order, at
// document creation, in the main world of the main frame only. "__TALVEN_ORIGINS__" and
// "__TALVEN_PLATFORM__" in them are filled like the program fills the bridge.
//
// --native ROOT puts the program's page API behind the page: qwebchannel.js goes first, the
// `talvenShell` object is the real `shell::PageApi` (see native_host.h), whose service origins
// are the --origins, and the files of ROOT are served at talven-test://service/.
//
// --transport webview2 puts WebView2's message transport between the page and the native side
// instead: webview2_transport.js (beside this program's sources) gives the page
// `window.chrome.webview` before the SCRIPTs, and the native side answers as the Windows
// program's desktop does (see native_host.h).
//
// The page sets window.__result = {failures: [...], passed: n}.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <cstdio>
#include <memory>
#include <optional>

#include "native_host.h"

namespace {

constexpr char kScheme[] = "talven-test";

// Console output of the page goes to stderr, where a failing test shows it.
class ConsolePage final : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                const QString& source) override {
    std::fprintf(stderr, "console: %s (%s:%d)\n", qPrintable(message), qPrintable(source), line);
  }
};

// The files of one folder at talven-test://service/: pages with an origin of their own, which
// a file: page does not have.
class TestPages final : public QWebEngineUrlSchemeHandler {
 public:
  explicit TestPages(QString root) : root_(std::move(root)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    const QString name = url.path().mid(1);
    auto* file = new QFile(root_.filePath(name), job);
    if (url.host() != "service" || name.contains("..") || !file->open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    job->reply(name.endsWith(".js") ? "text/javascript" : "text/html", file);
  }

 private:
  QDir root_;
};

std::optional<std::vector<std::string>> parse_origins(const QString& json) {
  const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
  if (!doc.isArray()) return std::nullopt;
  std::vector<std::string> origins;
  for (const QJsonValue& origin : doc.array()) {
    if (!origin.isString()) return std::nullopt;
    origins.push_back(origin.toString().toStdString());
  }
  return origins;
}

}  // namespace

int main(int argc, char** argv) {
  // Custom schemes exist only when registered before the application.
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
  QWebEngineUrlScheme::registerScheme(scheme);

  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  if (args.size() < 2) {
    std::fprintf(stderr,
                 "usage: talven_page_runner PAGE_URL [--native ROOT] [--origins JSON] "
                 "[--transport webview2] [SCRIPT...]\n");
    return 2;
  }
  QString origins = QStringLiteral("[]");
  QString native_root;
  QStringList scripts;
  auto transport = talven::pages::Transport::web_channel;
  for (int i = 2; i < args.size(); ++i) {
    if (args[i] == "--origins" && i + 1 < args.size())
      origins = args[++i];
    else if (args[i] == "--native" && i + 1 < args.size())
      native_root = args[++i];
    else if (args[i] == "--transport" && i + 1 < args.size() && args[i + 1] == "webview2" && ++i)
      transport = talven::pages::Transport::webview2;
    else
      scripts << args[i];
  }
  const auto origin_list = parse_origins(origins);
  if (!origin_list) {
    std::fprintf(stderr, "--origins takes a JSON array of texts\n");
    return 2;
  }

  QWebEngineProfile profile;  // off the record: every run starts clean
  TestPages pages(native_root);
  if (!native_root.isEmpty()) profile.installUrlSchemeHandler(kScheme, &pages);
  ConsolePage page(&profile);

  QString source;
  if (!native_root.isEmpty()) {
    QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channel_js.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "qwebchannel.js is missing from Qt WebChannel's resources\n");
      return 2;
    }
    source = QString::fromUtf8(channel_js.readAll());
    if (transport == talven::pages::Transport::webview2)
      scripts.prepend(TALVEN_WEBVIEW2_TRANSPORT_JS);
  }
  for (const QString& path : scripts) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
      return 2;
    }
    source += "\n;\n" + QString::fromUtf8(file.readAll());
  }
  source.replace("__TALVEN_ORIGINS__", origins).replace("__TALVEN_PLATFORM__", "win32");
  if (!source.isEmpty()) {
    QWebEngineScript script;
    script.setName(QStringLiteral("talven-test-init"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(source);
    page.scripts().insert(script);
  }

  // Ended explicitly after the loop, while the page still exists: its workers may be waiting
  // for the page's address.
  std::unique_ptr<talven::pages::NativeHost> host;
  QWebChannel channel;
  if (!native_root.isEmpty()) {
    host = std::make_unique<talven::pages::NativeHost>(page, *origin_list, transport);
    channel.registerObject(host->channel_object_name(), &host->channel_object());
    page.setWebChannel(&channel, QWebEngineScript::MainWorld);
    QObject::connect(&page, &QWebEnginePage::loadStarted, [&host] { host->on_load_started(); });
  }

  int code = 1;
  QTimer poll;
  int waited_ms = 0;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    waited_ms += 100;
    if (waited_ms > 30'000) {
      std::fprintf(stderr, "the page set no result within 30 s\n");
      QApplication::exit(1);
    }
    page.runJavaScript(QStringLiteral("JSON.stringify(window.__result || null)"),
                       [&](const QVariant& v) {
                         const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
                         if (!doc.isObject()) return;
                         std::printf("%s\n", doc.toJson(QJsonDocument::Indented).constData());
                         code = doc.object().value("failures").toArray().isEmpty() ? 0 : 1;
                         QApplication::exit(code);
                       });
  });
  page.load(QUrl(args[1]));
  poll.start(100);
  const int loop = QApplication::exec();
  poll.stop();
  if (host) {
    page.setWebChannel(nullptr);
    channel.deregisterObject(&host->channel_object());
    host.reset();
  }
  return loop == 0 ? code : 1;
}
