// Runs a test page in Qt WebEngine, the engine the program itself uses, and reports its result.
//
//   talven_page_runner PAGE_URL [--origins JSON] [SCRIPT...]
//
// Each SCRIPT is injected, in order, at document creation in the main world (as the program does
// with its own scripts); "__TALVEN_ORIGINS__" and "__TALVEN_PLATFORM__" in them are filled like
// the program fills the bridge. The page sets window.__result = {failures: [...], passed: n}.
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <cstdio>

namespace {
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
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: talven_page_runner PAGE_URL [--origins JSON] [SCRIPT...]\n");
    return 2;
  }
  QString origins = QStringLiteral("[]");
  QStringList scripts;
  for (int i = 2; i < args.size(); ++i) {
    if (args[i] == "--origins" && i + 1 < args.size()) origins = args[++i];
    else scripts << args[i];
  }

  QWebEngineProfile profile;  // off the record: every run starts clean
  ConsolePage page(&profile);
  for (const QString& path : scripts) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
      return 2;
    }
    QString source = QString::fromUtf8(file.readAll());
    source.replace("__TALVEN_ORIGINS__", origins).replace("__TALVEN_PLATFORM__", "win32");
    QWebEngineScript script;
    script.setName(path);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(source);
    page.scripts().insert(script);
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
    page.runJavaScript(QStringLiteral("JSON.stringify(window.__result || null)"), [&](const QVariant& v) {
      const QJsonDocument doc = QJsonDocument::fromJson(v.toString().toUtf8());
      if (!doc.isObject()) return;
      std::printf("%s\n", doc.toJson(QJsonDocument::Indented).constData());
      code = doc.object().value("failures").toArray().isEmpty() ? 0 : 1;
      QApplication::exit(code);
    });
  });
  page.load(QUrl(args[1]));
  poll.start(100);
  return QApplication::exec() == 0 ? code : 1;
}
