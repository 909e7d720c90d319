#pragma once
// The Qt desktop adapter: windows with one QWebEngineView each, the page API over Qt WebChannel,
// events and channels to pages. Everything here runs on the UI thread unless a comment says
// otherwise.
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QPointer>
#include <QString>
#include <QWebEngineProfile>
#include <QWidget>

#include <map>
#include <memory>
#include <set>

#include "platform/desktop.h"
#include "platform/native_window.h"
#include "platform/page.h"
#include "platform/ui_thread.h"

class QWebEngineView;
class QWebChannel;

namespace talven::qt {

class ShellWindow;

// The ports speak physical pixels; Qt places and measures in logical ones, and keeps each
// screen's origin in physical pixels while it scales what lies inside the screen.
// A logical rectangle on `screen` (none: scale 1) in physical pixels.
Rect physical_rect(const QRect& logical, const QScreen* screen);
// A physical point in the logical pixels of the screen that holds it (the primary if none does).
QPoint logical_point(const QPoint& physical);

// The object a page reaches as `talvenShell` through Qt WebChannel: it carries text only. What
// the text means is decided by the program's page API behind `PageInbox`.
class PageBridge final : public QObject {
  Q_OBJECT
 public:
  explicit PageBridge(ShellWindow& window);

 public Q_SLOTS:
  // One message of the page API.
  void call(const QString& json);
  // The page API of a new document is connected (the first thing it sends).
  void hello();

 Q_SIGNALS:
  void message(const QString& json);

 private:
  ShellWindow& window_;
};

class QtDesktop;

// One top-level window holding one webview.
class ShellWindow final : public QWidget {
  Q_OBJECT
 public:
  ShellWindow(QtDesktop& desktop, const WindowOptions& options, QWebEngineProfile& profile);
  ~ShellWindow() override;

  const WindowOptions& options() const { return options_; }
  QtDesktop& desktop() { return desktop_; }
  QWebEngineView* view() { return view_; }
  PageBridge* bridge() { return bridge_; }
  // Fully percent-encoded: portable code parses it.
  std::string page_url() const;
  std::uint64_t document() const { return document_; }

  // A main-frame navigation was accepted: the next document to connect is a new one.
  void expect_document(const std::string& target);
  // A main-frame load ended, with a new document (loaded, or an error page) or without one
  // (refused or cancelled).
  void on_load_ended(bool with_document);
  void on_hello();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void commit_document();
  void allow_clipboard(const std::string& url);

  QtDesktop& desktop_;
  WindowOptions options_;
  QWebEngineView* view_;
  QWebChannel* channel_;
  PageBridge* bridge_;
  std::uint64_t document_;
  bool expecting_document_ = false;
  bool committed_this_load_ = false;
};

class QtDesktop final : public Desktop, public PageTransport {
 public:
  QtDesktop(QWebEngineProfile& profile, NativeWindows& native);
  // Set once, before the first window is built.
  void set_inbox(PageInbox* inbox) { inbox_ = inbox; }
  PageInbox& inbox() { return *inbox_; }
  NativeWindows& native() { return native_; }

  std::optional<std::string> create_window(const WindowOptions& options) override;
  bool has_window(const std::string& label) const override;
  std::optional<std::string> current_url(const std::string& label) const override;
  bool navigate(const std::string& label, const std::string& url) override;
  bool show(const std::string& label) override;
  bool hide(const std::string& label) override;
  bool unminimize(const std::string& label) override;
  bool minimize(const std::string& label) override;
  bool toggle_maximize(const std::string& label) override;
  bool focus(const std::string& label) override;
  bool close(const std::string& label) override;
  bool start_dragging(const std::string& label) override;
  bool is_visible(const std::string& label) const override;
  bool set_title(const std::string& label, const std::string& title) override;
  bool set_dark_theme(const std::string& label, bool dark) override;
  bool can_exclude_from_capture() const override { return native_.can_exclude_from_capture(); }
  bool compositing() const override { return native_.compositing(); }
  bool set_capture_excluded(const std::string& label, bool excluded) override;
  bool set_click_through(const std::string& label, bool on) override;
  bool set_always_on_top(const std::string& label, bool on) override;
  std::optional<Rect> outer_bounds(const std::string& label) const override;
  bool set_outer_bounds(const std::string& label, const Rect& outer) override;
  std::vector<Monitor> monitors() const override;
  bool eval_script(const std::string& label, const std::string& script) override;
  std::optional<std::string> user_agent(const std::string& label) const override;
  bool set_user_agent(const std::string& label, const std::string& user_agent) override;

  bool deliver(const std::string& label, std::uint64_t document, const std::string& text) override;

  ShellWindow* window(const std::string& label) const;
  // Drops the window from its label; false when it was not (or no longer) there.
  bool forget(ShellWindow* window);
  // Document numbers are unique across windows, so that a window that replaces another of the
  // same label never receives what was meant for the one before.
  std::uint64_t next_document() { return ++last_document_; }
  // Destroys every window that is left, so that no page outlives the web profile at exit.
  void destroy_all();

 private:
  // Gives the window and its frame the input shape of its click-through flag, now and again
  // over the next second.
  void settle_input_shape(ShellWindow* w);
  QWebEngineProfile& profile_;
  NativeWindows& native_;
  PageInbox* inbox_ = nullptr;
  std::uint64_t last_document_ = 0;
  std::map<std::string, QPointer<ShellWindow>> windows_;
};

}  // namespace talven::qt
