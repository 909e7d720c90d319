#include "platform/qt/qt_system.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "util/json.h"

namespace talven::qt {

QtUiThread::QtUiThread() : ui_thread_id_(std::this_thread::get_id()) {}

bool QtUiThread::post(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!open_.load() || app == nullptr) return false;
  return QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

bool QtUiThread::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_id_; }

void QtEventLoop::request_exit(int code) {
  ui_.post([this, code] {
    // The exit-requested steps run once, whatever asked for the exit.
    if (!exiting_.exchange(true) && on_exit_requested_) on_exit_requested_();
    QCoreApplication::exit(code);
  });
}

bool QtDialogs::ask(const std::string& title, const std::string& message, const std::string& accept,
                    const std::string& refuse) {
  return run_on_ui(
      ui_,
      [&] {
        QMessageBox box(QMessageBox::Question, QString::fromStdString(title),
                        QString::fromStdString(message));
        QPushButton* yes = box.addButton(QString::fromStdString(accept), QMessageBox::AcceptRole);
        box.addButton(QString::fromStdString(refuse), QMessageBox::RejectRole);
        box.exec();
        return box.clickedButton() == yes;
      },
      false);
}

void QtDialogs::tell(const std::string& title, const std::string& message) {
  run_on_ui(ui_, [&] {
    QMessageBox::information(nullptr, QString::fromStdString(title), QString::fromStdString(message));
  });
}

void XdgOpener::open(const std::string& url) {
  QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
}

std::vector<std::string> QtDeepLinks::start_links() {
  if (const auto link = link_in_(arguments_)) return {*link};
  return {};
}

void QtDeepLinks::subscribe(std::function<void(const std::string&)> handler) {
  handlers_.push_back(std::move(handler));
}

void QtDeepLinks::offer_arguments(const std::vector<std::string>& arguments) {
  const auto link = link_in_(arguments);
  if (!link) return;
  const std::string payload = dump_compact(Json::array({*link}));
  for (const auto& handler : handlers_) handler(payload);
}

// ---------------------------------------------------------------------------------------------

SingleInstance::SingleInstance(QString key) : key_(std::move(key)) {}

bool SingleInstance::hand_over(const std::vector<std::string>& arguments) {
  QLocalSocket socket;
  socket.connectToServer(key_);
  if (!socket.waitForConnected(500)) return false;
  const std::string payload = dump_compact(Json(arguments)) + "\n";
  socket.write(payload.data(), static_cast<qint64>(payload.size()));
  socket.waitForBytesWritten(2000);
  // Wait for the running instance to take it, so this process ends only after the hand-over.
  socket.waitForReadyRead(2000);
  socket.disconnectFromServer();
  return true;
}

bool SingleInstance::listen(std::function<void(std::vector<std::string>)> on_second_start) {
  on_second_start_ = std::move(on_second_start);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(key_)) {
    // A socket left by a process that died: nobody answered hand_over, so it is stale.
    QLocalServer::removeServer(key_);
    if (!server_.listen(key_)) return false;
  }
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) return;
        const Json args = Json::parse(socket->readLine().toStdString(), nullptr, false);
        socket->write("ok\n");
        socket->flush();
        if (!args.is_array()) return;
        std::vector<std::string> list;
        for (const Json& a : args)
          if (a.is_string()) list.push_back(a.get<std::string>());
        if (on_second_start_) on_second_start_(std::move(list));
      });
    }
  });
  return true;
}

// ---------------------------------------------------------------------------------------------

void LocalPages::register_scheme(const QByteArray& name) {
  QWebEngineUrlScheme scheme(name);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void LocalPages::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != host_) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QString name = url.path().mid(1);
  static const std::map<QString, QByteArray> kTypes = {
      {"html", "text/html"}, {"js", "text/javascript"}, {"png", "image/png"}, {"css", "text/css"}};
  const QString suffix = name.section('.', -1);
  const auto type = kTypes.find(suffix);
  QFile file(":/pages/" + name);
  if (name.contains('/') || type == kTypes.end() || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(file.readAll());
  buffer->open(QIODevice::ReadOnly);
  job->reply(type->second, buffer);
}

}  // namespace talven::qt
