#include "platform/qt/qt_desktop.h"

#include <QApplication>
#include <cmath>
#include <QCloseEvent>
#include <QFile>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QScreen>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>


namespace talven::qt {

namespace {

std::string encoded(const QUrl& url) { return url.toString(QUrl::FullyEncoded).toStdString(); }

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
  ShellPage(QWebEngineProfile& profile, const WindowHooks& hooks, ShellWindow& window,
            QObject* parent)
      : QWebEnginePage(&profile, parent), hooks_(hooks), window_(window) {
    connect(this, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) {
              // Not calling openIn() refuses the window.
              if (hooks_.new_window)
                hooks_.new_window(encoded(request.requestedUrl()), request.isUserInitiated());
            });
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
              const bool grant =
                  hooks_.permission &&
                  hooks_.permission(encoded(origin), permission_kind(feature));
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
    if (!main_frame) return true;
    const bool accept = !hooks_.navigation || hooks_.navigation(encoded(url));
    if (accept) window_.expect_document(encoded(url));
    return accept;
  }

 private:
  const WindowHooks& hooks_;
  ShellWindow& window_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

PageBridge::PageBridge(ShellWindow& window) : QObject(&window), window_(window) {}

void PageBridge::call(const QString& json) {
  const QByteArray text = json.toUtf8();
  window_.desktop().inbox().on_page_message(
      {window_.options().label, window_.document(), window_.page_url()},
      std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}

void PageBridge::hello() { window_.on_hello(); }

// ---------------------------------------------------------------------------------------------

ShellWindow::ShellWindow(QtDesktop& desktop, const WindowOptions& options,
                         QWebEngineProfile& profile)
    : desktop_(desktop), options_(options), document_(desktop.next_document()) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString(options.title));
  Qt::WindowFlags flags = Qt::Window;
  if (!options.frame) flags |= Qt::FramelessWindowHint;
  if (options.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (options.skip_taskbar) flags |= Qt::Tool;
  // Window managers may focus a new window whatever it asks; one that accepts no focus they
  // leave alone (WM_HINTS input false on X11).
  if (!options.accepts_focus) flags |= Qt::WindowDoesNotAcceptFocus;
  setWindowFlags(flags);
  if (!options.focus) setAttribute(Qt::WA_ShowWithoutActivating);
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
  if (options.position)
    move(logical_point(QPoint(options.position->first, options.position->second)));

  view_ = new QWebEngineView(this);
  auto* page = new ShellPage(profile, options_.hooks, *this, view_);
  page->setBackgroundColor(background);
  view_->setPage(page);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  QWebEngineSettings* settings = page->settings();
  // Clipboard reading follows the committed document (see commit_document); none until then.
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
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
  bridge_ = new PageBridge(*this);
  channel_->registerObject(QStringLiteral("talvenShell"), bridge_);
  page->setWebChannel(channel_, QWebEngineScript::MainWorld);

  // Qt says "load started" before a navigation is accepted or refused, so that is no sign of a
  // new document. A document is new when its page API says hello after an accepted main-frame
  // navigation, or, failing that (about:blank never asks for acceptance; a page may break its
  // page API), when the load ends with a document: succeeded, or failed into an error page. A
  // refused navigation ends as "stopped" and leaves the document as it was.
  connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    switch (info.status()) {
      case QWebEngineLoadingInfo::LoadStartedStatus: committed_this_load_ = false; break;
      case QWebEngineLoadingInfo::LoadSucceededStatus:
        on_load_ended(true);
        if (options_.hooks.loaded) options_.hooks.loaded(true);
        break;
      case QWebEngineLoadingInfo::LoadFailedStatus:
        on_load_ended(info.isErrorPage());
        if (options_.hooks.loaded) options_.hooks.loaded(false);
        break;
      case QWebEngineLoadingInfo::LoadStoppedStatus: on_load_ended(false); break;
    }
  });

  if (options.capture_excluded) desktop_.native().set_capture_excluded(winId(), true);
  if (options.on_all_workspaces) desktop_.native().set_on_all_workspaces(winId());
  if (options.skip_taskbar) desktop_.native().set_skip_taskbar(winId());
  view_->setUrl(QUrl(QString::fromStdString(options.url)));
  if (options.visible) {
    show();
    if (options.focus) activateWindow();
  }
}

void ShellWindow::on_hello() {
  if (expecting_document_) commit_document();
}

void ShellWindow::on_load_ended(bool with_document) {
  if (with_document && !committed_this_load_) commit_document();
  if (!with_document && expecting_document_) allow_clipboard(page_url());  // the old one stays
  expecting_document_ = false;
  committed_this_load_ = false;
}

void ShellWindow::expect_document(const std::string& target) {
  expecting_document_ = true;
  // The renderer takes the clipboard switch when it creates the document, so it is set for the
  // target here, and checked again against the address that was committed.
  allow_clipboard(target);
}

void ShellWindow::allow_clipboard(const std::string& url) {
  // Only a service document may read the clipboard; Qt's switch is page-wide, so it follows the
  // main-frame document.
  const bool clipboard =
      options_.hooks.permission && options_.hooks.permission(url, PagePermission::ClipboardRead);
  QWebEngineSettings* settings = view_->page()->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, clipboard);
  settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, clipboard);
}

void ShellWindow::commit_document() {
  expecting_document_ = false;
  committed_this_load_ = true;
  document_ = desktop_.next_document();
  const std::string url = page_url();
  allow_clipboard(url);
  desktop_.inbox().on_new_document(options_.label, document_);
  if (options_.hooks.document_committed) options_.hooks.document_committed(url);
}

// Qt keeps each screen's origin in device pixels and scales only what lies inside the screen:
// a logical point is origin + (device point - origin) / ratio. Multiplying whole coordinates by
// the ratio would put everything on a second monitor at the wrong place.
Rect physical_rect(const QRect& logical, const QScreen* screen) {
  const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
  const QPoint origin = screen ? screen->geometry().topLeft() : QPoint();
  return {static_cast<std::int32_t>(origin.x() + std::lround((logical.x() - origin.x()) * ratio)),
          static_cast<std::int32_t>(origin.y() + std::lround((logical.y() - origin.y()) * ratio)),
          static_cast<std::int32_t>(std::lround(logical.width() * ratio)),
          static_cast<std::int32_t>(std::lround(logical.height() * ratio))};
}

QPoint logical_point(const QPoint& physical) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  for (const QScreen* s : QGuiApplication::screens()) {
    const QRect g = s->geometry();
    const qreal r = s->devicePixelRatio();
    if (QRect(g.topLeft(), g.size() * r).contains(physical)) screen = s;
  }
  if (screen == nullptr) return physical;
  const qreal ratio = screen->devicePixelRatio();
  const QPoint origin = screen->geometry().topLeft();
  return {origin.x() + static_cast<int>(std::lround((physical.x() - origin.x()) / ratio)),
          origin.y() + static_cast<int>(std::lround((physical.y() - origin.y()) / ratio))};
}

namespace {
Rect physical(const QWidget& w) { return physical_rect(w.frameGeometry(), w.screen()); }
}  // namespace

// A window not shown yet reports no moves: Qt replays the moves and resizes made while it was
// hidden just before it shows it, and those are the program's own placing, not the person's.
void ShellWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (isVisible() && options_.hooks.moved)
    options_.hooks.moved(physical(*this));
}

void ShellWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (isVisible() && options_.hooks.resized)
    options_.hooks.resized(physical(*this));
}

ShellWindow::~ShellWindow() {
  // The page's rules refer to this window's options: the view and its page go first, while the
  // options still exist (child objects would otherwise be deleted after them).
  view_->page()->disconnect();
  delete view_;
  if (desktop_.forget(this)) desktop_.inbox().on_window_gone(options_.label);
  if (options_.hooks.destroyed) options_.hooks.destroyed();
}

std::string ShellWindow::page_url() const { return encoded(view_->page()->url()); }

void ShellWindow::closeEvent(QCloseEvent* event) {
  if (options_.hooks.close_requested && !options_.hooks.close_requested()) {
    event->ignore();
    return;
  }
  event->accept();
  // Deleted a moment later (WA_DeleteOnClose); the label is free at once, so that a window of
  // the same label can be built right after, and the pages no longer reach this one.
  if (desktop_.forget(this)) desktop_.inbox().on_window_gone(options_.label);
}

// ---------------------------------------------------------------------------------------------

QtDesktop::QtDesktop(QWebEngineProfile& profile, NativeWindows& native)
    : profile_(profile), native_(native) {}

ShellWindow* QtDesktop::window(const std::string& label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

bool QtDesktop::forget(ShellWindow* window) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it)
    if (it->second == window) {
      windows_.erase(it);
      return true;
    }
  return false;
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
  // A minimised window counts as not shown, and showing it restores it: a window without a
  // task-bar button (the overlay) has no other way back.
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->show();
  // Window managers may reset the state of a window that was unmapped; ask again.
  if (w->options().skip_taskbar) native_.set_skip_taskbar(w->winId());
  if (w->options().on_all_workspaces) native_.set_on_all_workspaces(w->winId());
  // The window manager builds a new frame for a window shown again, a moment after the map;
  // the frame has to let clicks through as well.
  if (w->windowFlags() & Qt::WindowTransparentForInput) settle_input_shape(w);
  return true;
}

void QtDesktop::settle_input_shape(ShellWindow* w) {
  // Applied at once and again a little later, always with the state of that moment: the window
  // manager may still be building a frame, and the framework sends its own input region for the
  // flag over its own connection, which can reach the server after ours. The window is the
  // timers' context: they never fire once it is gone.
  for (const int delay_ms : {0, 100, 400, 1000})
    QTimer::singleShot(delay_ms, w, [this, w] {
      native_.set_input_passthrough(w->winId(),
                                    (w->windowFlags() & Qt::WindowTransparentForInput) != 0);
    });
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
  return w && native_.set_dark_theme(w->winId(), dark);
}

bool QtDesktop::set_capture_excluded(const std::string& label, bool excluded) {
  ShellWindow* w = window(label);
  return w && native_.set_capture_excluded(w->winId(), excluded);
}

bool QtDesktop::set_click_through(const std::string& label, bool on) {
  ShellWindow* w = window(label);
  if (!w || !w->windowHandle()) return false;
  // Qt maps this to an empty input shape on X11 and WS_EX_TRANSPARENT on Windows. The widget
  // keeps the flag too (without re-creating its window), so that showing it again after a hide
  // does not give the window its old flags back.
  const Qt::WindowFlags flags = on ? w->windowFlags() | Qt::WindowTransparentForInput
                                   : w->windowFlags() & ~Qt::WindowTransparentForInput;
  w->overrideWindowFlags(flags);
  w->windowHandle()->setFlag(Qt::WindowTransparentForInput, on);
  // Qt shapes only its own window; the window manager's frame around it needs the same.
  native_.set_input_passthrough(w->winId(), on);
  settle_input_shape(w);
  return true;
}

bool QtDesktop::set_always_on_top(const std::string& label, bool on) {
  ShellWindow* w = window(label);
  if (!w || !w->windowHandle()) return false;
  w->windowHandle()->setFlag(Qt::WindowStaysOnTopHint, on);
  return true;
}

std::optional<Rect> QtDesktop::outer_bounds(const std::string& label) const {
  ShellWindow* w = window(label);
  if (!w) return std::nullopt;
  return physical(*w);
}

bool QtDesktop::set_outer_bounds(const std::string& label, const Rect& outer) {
  ShellWindow* w = window(label);
  if (!w) return false;
  const QRect frame = w->frameGeometry();
  const QRect inner = w->geometry();
  // Qt places the frame by its top-left corner but sizes the inside; the frame's margins are
  // taken off the outer size.
  const int extra_w = frame.width() - inner.width();
  const int extra_h = frame.height() - inner.height();
  const QPoint corner = logical_point(QPoint(outer.x, outer.y));
  w->move(corner);
  // The size in the logical pixels of the screen the corner lands on.
  const QScreen* screen = QGuiApplication::screenAt(corner);
  const qreal ratio = screen ? screen->devicePixelRatio() : w->devicePixelRatioF();
  w->resize(static_cast<int>(std::lround(outer.width / ratio)) - extra_w,
            static_cast<int>(std::lround(outer.height / ratio)) - extra_h);
  return true;
}

std::vector<Monitor> QtDesktop::monitors() const {
  std::vector<Monitor> list;
  const QScreen* primary = QGuiApplication::primaryScreen();
  for (const QScreen* screen : QGuiApplication::screens()) {
    const qreal ratio = screen->devicePixelRatio();
    list.push_back({physical_rect(screen->geometry(), screen),
                    physical_rect(screen->availableGeometry(), screen),
                    static_cast<double>(ratio), screen == primary});
  }
  return list;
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

bool QtDesktop::deliver(const std::string& label, std::uint64_t document,
                        const std::string& text) {
  ShellWindow* w = window(label);
  if (w == nullptr || w->document() != document) return false;
  Q_EMIT w->bridge()->message(QString::fromStdString(text));
  return true;
}

}  // namespace talven::qt
