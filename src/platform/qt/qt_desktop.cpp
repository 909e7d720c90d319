#include "platform/qt/qt_desktop.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include "platform/linux/x11_window.h"
#include "shell/policy.h"

namespace talven::qt {

namespace {

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

PagePermission permission_kind(QWebEnginePage::Feature feature) {
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture: return PagePermission::Microphone;
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture: return PagePermission::Camera;
    case QWebEnginePage::Geolocation: return PagePermission::Location;
    case QWebEnginePage::Notifications: return PagePermission::Notifications;
    default: return PagePermission::Other;
  }
}

// The page with the window's rules attached.
class ShellPage final : public QWebEnginePage {
 public:
  ShellPage(QWebEngineProfile& profile, const WindowHooks& hooks, QObject* parent)
      : QWebEnginePage(&profile, parent), hooks_(hooks) {
    connect(this, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) {
              // Not calling openIn() refuses the window.
              if (hooks_.new_window) hooks_.new_window(request.requestedUrl().toString().toStdString());
            });
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
              const bool grant =
                  hooks_.permission &&
                  hooks_.permission(origin.toString().toStdString(), permission_kind(feature));
              setFeaturePermission(origin, feature,
                                   grant ? QWebEnginePage::PermissionGrantedByUser
                                         : QWebEnginePage::PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::renderProcessTerminated, this,
            [this](RenderProcessTerminationStatus status, int) {
              if (status != NormalTerminationStatus && hooks_.process_failed)
                hooks_.process_failed(static_cast<int>(status));
            });
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) override {
    if (!main_frame || !hooks_.navigation) return true;
    return hooks_.navigation(url.toString().toStdString());
  }

 private:
  const WindowHooks& hooks_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

PageBridge::PageBridge(ShellWindow& window, shell::Dispatcher& dispatcher)
    : QObject(&window), window_(window), dispatcher_(dispatcher) {}

void PageBridge::new_document() {
  ++generation_;
  listeners_.clear();
}

void PageBridge::send(const QString& json, std::uint64_t generation) {
  if (generation == generation_.load()) Q_EMIT message(json);
}

std::vector<std::uint64_t> PageBridge::listeners_of(const std::string& event) const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, name] : listeners_)
    if (name == event) ids.push_back(id);
  return ids;
}

void PageBridge::reply(std::uint64_t generation, const Json& id,
                       const shell::CommandResult& result) {
  Json m = {{"kind", "reply"}, {"id", id}, {"ok", result.ok}};
  if (result.ok) m["value"] = result.value;
  else m["error"] = result.error;
  send(QString::fromStdString(dump_compact(m)), generation);
}

namespace {
// Messages to one page, from any thread.
class QtPageChannel final : public PageChannel {
 public:
  QtPageChannel(QPointer<PageBridge> bridge, std::uint64_t generation, Json id, UiThread& ui)
      : bridge_(std::move(bridge)), generation_(generation), id_(std::move(id)), ui_(ui) {}
  bool send(const Json& data) override {
    // QPointer may only be read on the UI thread; the generation check there decides delivery.
    Json m = {{"kind", "channel"}, {"channel", id_}, {"data", data}};
    return ui_.post([bridge = bridge_, generation = generation_, text = dump_compact(m)] {
      if (bridge) bridge->send(QString::fromStdString(text), generation);
    });
  }

 private:
  QPointer<PageBridge> bridge_;
  std::uint64_t generation_;
  Json id_;
  UiThread& ui_;
};
}  // namespace

void PageBridge::call(const QString& text) {
  const Json m = Json::parse(text.toStdString(), nullptr, false);
  if (!m.is_object() || !m.contains("id") || !m.contains("op") || !m["op"].is_string()) return;
  const Json id = m["id"];
  const std::uint64_t generation = generation_.load();
  const std::string label = window_.options().label;
  const std::string url = window_.page_url();
  const std::string op = m["op"];
  const auto answer = [&](const shell::CommandResult& result) { reply(generation, id, result); };
  const auto refuse = [&](const std::string& what) {
    answer(shell::CommandResult::failure(std::string(shell::kNotAllowed) + ": " + what +
                                         " is not permitted for this page"));
  };

  if (op == "invoke") {
    if (!m.contains("command") || !m["command"].is_string()) return;
    UiThread& ui = window_.desktop().ui();
    QPointer<ShellWindow> window(&window_);
    QPointer<PageBridge> self(this);
    shell::Invocation invocation;
    invocation.window_label = label;
    invocation.page_url = [window, &ui]() -> std::optional<std::string> {
      return run_on_ui(
          ui,
          [window]() -> std::optional<std::string> {
            if (!window) return std::nullopt;
            return window->page_url();
          },
          std::optional<std::string>());
    };
    invocation.open_channel = [self, generation, &ui](const Json& arg) -> std::shared_ptr<PageChannel> {
      if (!arg.is_object() || arg.size() != 1 || !arg.contains("__channel") ||
          !arg["__channel"].is_number_unsigned())
        return nullptr;
      return std::make_shared<QtPageChannel>(self, generation, arg["__channel"], ui);
    };
    dispatcher_.dispatch(m["command"].get<std::string>(), m.value("args", Json::object()), url,
                         std::move(invocation),
                         [self, generation, id, &ui](shell::CommandResult result) {
                           ui.post([self, generation, id, result] {
                             if (self) self->reply(generation, id, result);
                           });
                         });
    return;
  }

  if (op == "listen") {
    if (!dispatcher_.may(label, url, shell::kPermListen)) return refuse("event.listen");
    if (!m.contains("event") || !m["event"].is_string()) return;
    const std::uint64_t listener = next_listener_++;
    listeners_[listener] = m["event"].get<std::string>();
    return answer(shell::CommandResult::success(listener));
  }

  if (op == "unlisten") {
    if (!dispatcher_.may(label, url, shell::kPermUnlisten)) return refuse("event.unlisten");
    if (m.contains("listener") && m["listener"].is_number_unsigned())
      listeners_.erase(m["listener"].get<std::uint64_t>());
    return answer(shell::CommandResult::success());
  }

  if (op == "window") {
    static const std::map<std::string, const char*> kPermissions = {
        {"minimize", shell::kPermMinimize},
        {"toggleMaximize", shell::kPermToggleMaximize},
        {"close", shell::kPermClose},
        {"startDragging", shell::kPermStartDragging},
    };
    const std::string action = m.value("action", "");
    const auto it = kPermissions.find(action);
    if (it == kPermissions.end()) return refuse("window." + action);
    if (!dispatcher_.may(label, url, it->second)) return refuse("window." + action);
    // Answer first: closing destroys this bridge.
    answer(shell::CommandResult::success());
    QtDesktop& desktop = window_.desktop();
    if (action == "minimize") desktop.minimize(label);
    else if (action == "toggleMaximize") desktop.toggle_maximize(label);
    else if (action == "startDragging") desktop.start_dragging(label);
    else desktop.close(label);
    return;
  }
}

// ---------------------------------------------------------------------------------------------

ShellWindow::ShellWindow(QtDesktop& desktop, const WindowOptions& options,
                         QWebEngineProfile& profile)
    : desktop_(desktop), options_(options) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(options.title));
  Qt::WindowFlags flags = Qt::Window;
  if (!options.frame) flags |= Qt::FramelessWindowHint;
  if (options.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (options.skip_taskbar) flags |= Qt::Tool;
  setWindowFlags(flags);
  if (options.transparent) setAttribute(Qt::WA_TranslucentBackground);
  const QColor background(options.background.r, options.background.g, options.background.b,
                          options.background.a);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, background);
  setPalette(palette);
  setAutoFillBackground(!options.transparent);
  resize(options.width, options.height);
  setMinimumSize(options.min_width, options.min_height);
  if (!options.resizable) setFixedSize(options.width, options.height);
  if (options.position) move(options.position->first, options.position->second);

  view_ = new QWebEngineView(this);
  auto* page = new ShellPage(profile, options_.hooks, view_);
  page->setBackgroundColor(background);
  view_->setPage(page);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  QWebEngineSettings* settings = page->settings();
  // The service reads the clipboard (pasting into answers); Qt grants that per page, and these
  // pages can only show the service.
  const bool service_rules = static_cast<bool>(options_.hooks.permission);
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, service_rules);
  settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, service_rules);
  settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);

  // The page API first, then the window's own scripts: one script so that the order holds.
  QString script = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + "\n;\n" +
                   read_resource(QStringLiteral(":/pages/shell.js"));
  for (const std::string& extra : options_.init_scripts)
    script += "\n;\n" + QString::fromStdString(extra);
  QWebEngineScript init;
  init.setName(QStringLiteral("talven-init"));
  init.setInjectionPoint(QWebEngineScript::DocumentCreation);
  init.setWorldId(QWebEngineScript::MainWorld);
  init.setRunsOnSubFrames(false);
  init.setSourceCode(script);
  page->scripts().insert(init);

  channel_ = new QWebChannel(this);
  bridge_ = new PageBridge(*this, desktop.dispatcher());
  channel_->registerObject(QStringLiteral("talvenShell"), bridge_);
  page->setWebChannel(channel_, QWebEngineScript::MainWorld);

  connect(page, &QWebEnginePage::loadStarted, this, [this] {
    bridge_->new_document();
    if (options_.hooks.page_load_started) options_.hooks.page_load_started(page_url());
  });

  view_->setUrl(QUrl(QString::fromStdString(options.url)));
  if (options.visible) {
    show();
    if (options.focus) activateWindow();
  }
}

ShellWindow::~ShellWindow() {
  // The page's rules refer to this window's options: the view and its page go first, while the
  // options still exist (child objects would otherwise be deleted after them).
  view_->page()->disconnect();
  delete view_;
  desktop_.forget(this);
  if (options_.hooks.destroyed) options_.hooks.destroyed();
}

std::string ShellWindow::page_url() const { return view_->page()->url().toString().toStdString(); }

void ShellWindow::closeEvent(QCloseEvent* event) {
  if (options_.hooks.close_requested && !options_.hooks.close_requested()) {
    event->ignore();
    return;
  }
  event->accept();
}

// ---------------------------------------------------------------------------------------------

QtDesktop::QtDesktop(QWebEngineProfile& profile, UiThread& ui) : profile_(profile), ui_(ui) {}

ShellWindow* QtDesktop::window(const std::string& label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

void QtDesktop::forget(ShellWindow* window) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it)
    if (it->second == window || it->second.isNull()) {
      windows_.erase(it);
      return;
    }
}

void QtDesktop::destroy_all() {
  while (!windows_.empty()) {
    QPointer<ShellWindow> window = windows_.begin()->second;
    windows_.erase(windows_.begin());
    delete window.data();
  }
}

std::optional<std::string> QtDesktop::create_window(const WindowOptions& options) {
  if (window(options.label)) return "a window \"" + options.label + "\" exists already";
  auto* w = new ShellWindow(*this, options, profile_);
  windows_[options.label] = w;
  return std::nullopt;
}

bool QtDesktop::has_window(const std::string& label) const { return window(label) != nullptr; }

std::optional<std::string> QtDesktop::current_url(const std::string& label) const {
  if (ShellWindow* w = window(label)) return w->page_url();
  return std::nullopt;
}

bool QtDesktop::navigate(const std::string& label, const std::string& url) {
  ShellWindow* w = window(label);
  if (!w) return false;
  w->view()->setUrl(QUrl(QString::fromStdString(url)));
  return true;
}

bool QtDesktop::show(const std::string& label) {
  ShellWindow* w = window(label);
  if (!w) return false;
  w->show();
  return true;
}

bool QtDesktop::hide(const std::string& label) {
  ShellWindow* w = window(label);
  if (!w) return false;
  w->hide();
  return true;
}

bool QtDesktop::unminimize(const std::string& label) {
  ShellWindow* w = window(label);
  if (!w) return false;
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  return true;
}

bool QtDesktop::minimize(const std::string& label) {
  ShellWindow* w = window(label);
  if (!w) return false;
  w->showMinimized();
  return true;
}

bool QtDesktop::toggle_maximize(const std::string& label) {
  ShellWindow* w = window(label);
  if (!w) return false;
  if (w->isMaximized()) w->showNormal();
  else w->showMaximized();
  return true;
}

bool QtDesktop::focus(const std::string& label) {
  ShellWindow* w = window(label);
  if (!w) return false;
  w->raise();
  w->activateWindow();
  return true;
}

bool QtDesktop::close(const std::string& label) {
  ShellWindow* w = window(label);
  return w && w->close();
}

namespace {
// Starts the window manager's move at the first motion with the button still held, not at the
// press: a press that becomes a double click then reaches the page as one (the window manager
// would otherwise take the pointer at the first press and the page would never see the second).
class DragStarter final : public QObject {
 public:
  explicit DragStarter(QWidget* window) : QObject(window), window_(window) {
    qApp->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseMove:
        if (static_cast<QMouseEvent*>(event)->buttons() & Qt::LeftButton) {
          if (QWindow* handle = window_->windowHandle()) handle->startSystemMove();
          done();
        }
        break;
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonPress:
        done();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  void done() {
    qApp->removeEventFilter(this);
    deleteLater();
  }
  QWidget* window_;
};
}  // namespace

bool QtDesktop::start_dragging(const std::string& label) {
  ShellWindow* w = window(label);
  if (!w || !(QGuiApplication::mouseButtons() & Qt::LeftButton)) return false;
  new DragStarter(w);
  return true;
}

bool QtDesktop::is_visible(const std::string& label) const {
  ShellWindow* w = window(label);
  return w && w->isVisible() && !w->isMinimized();
}

bool QtDesktop::set_title(const std::string& label, const std::string& title) {
  ShellWindow* w = window(label);
  if (!w) return false;
  w->setWindowTitle(QString::fromStdString(title));
  return true;
}

bool QtDesktop::set_dark_theme(const std::string& label, bool dark) {
  ShellWindow* w = window(label);
  return w && linux_platform::set_gtk_theme_variant(w->winId(), dark);
}

bool QtDesktop::set_capture_excluded(const std::string& label, bool) {
  // X11 has no way to keep a window out of screen capture; the setting stays with the window
  // options so that a platform that has one applies it.
  return window(label) != nullptr;
}

bool QtDesktop::eval_script(const std::string& label, const std::string& script) {
  ShellWindow* w = window(label);
  if (!w) return false;
  w->view()->page()->runJavaScript(QString::fromStdString(script));
  return true;
}

std::optional<std::string> QtDesktop::user_agent(const std::string& label) const {
  if (!window(label)) return std::nullopt;
  return profile_.httpUserAgent().toStdString();
}

bool QtDesktop::set_user_agent(const std::string& label, const std::string& user_agent) {
  if (!window(label)) return false;
  profile_.setHttpUserAgent(QString::fromStdString(user_agent));
  return true;
}

void QtDesktop::emit(const std::string& event, const Json& payload) {
  ui_.post([this, event, payload] {
    for (const auto& [label, pointer] : windows_) {
      ShellWindow* window = pointer.data();
      if (window == nullptr) continue;
      PageBridge* bridge = window->bridge();
      const auto ids = bridge->listeners_of(event);
      if (ids.empty()) continue;
      const Json m = {{"kind", "event"}, {"event", event}, {"payload", payload}, {"listeners", ids}};
      bridge->send(QString::fromStdString(dump_compact(m)), bridge->generation());
    }
  });
}

}  // namespace talven::qt
