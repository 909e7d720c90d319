// The floor the program is measured against: one Qt WebEngine view loading one address, with
// nothing of the program around it (no profile folder, page scripts, bridge or threads).
//
//     bare_view URL
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(1240, 820);
  view.setWindowTitle(QStringLiteral("bare view"));
  view.load(QUrl(QString::fromLocal8Bit(argv[1])));
  view.show();
  return QApplication::exec();
}
