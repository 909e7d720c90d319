#pragma once
// The Qt desktop adapter: windows with one QWebEngineView each, the page API over Qt WebChannel,
// events and channels to pages. Everything here runs on the UI thread unless a comment says
// otherwise.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEngineProfile>
#include <QWidget>

#include <atomic>
#include <map>
#include <memory>
#include <set>

#include "platform/desktop.h"
#include "platform/page.h"
#include "platform/ui_thread.h"
#include "shell/dispatcher.h"

class QWebEngineView;
class QWebChannel;

namespace talven::qt {

class ShellWindow;

// The object a page reaches as `talvenShell` through Qt WebChannel: one slot in, one signal out,
// both carrying JSON text.
class PageBridge final : public QObject {
  Q_OBJECT
 public:
  PageBridge(ShellWindow& window, shell::Dispatcher& dispatcher);

  // Thread: any. The document generation changes with every page load; replies, events and
  // channel messages meant for an older document are dropped.
  std::uint64_t generation() const { return generation_.load(); }
  void new_document();
  void send(const QString& json, std::uint64_t generation);
  std::vector<std::uint64_t> listeners_of(const std::string& event) const;

 public Q_SLOTS:
  void call(const QString& json);

 Q_SIGNALS:
  void message(const QString& json);

 private:
  void reply(std::uint64_t generation, const Json& id, const shell::CommandResult& result);

  ShellWindow& window_;
  shell::Dispatcher& dispatcher_;
  std::atomic<std::uint64_t> generation_{1};
  std::map<std::uint64_t, std::string> listeners_;  // listener id -> event
  std::uint64_t next_listener_ = 1;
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
  std::string page_url() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QtDesktop& desktop_;
  WindowOptions options_;
  QWebEngineView* view_;
  QWebChannel* channel_;
  PageBridge* bridge_;
};

class QtDesktop final : public Desktop, public PageEvents {
 public:
  QtDesktop(QWebEngineProfile& profile, UiThread& ui);
  // Set once, before the first window is built.
  void set_dispatcher(shell::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
  shell::Dispatcher& dispatcher() { return *dispatcher_; }
  UiThread& ui() { return ui_; }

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
  bool set_capture_excluded(const std::string& label, bool excluded) override;
  bool eval_script(const std::string& label, const std::string& script) override;
  std::optional<std::string> user_agent(const std::string& label) const override;
  bool set_user_agent(const std::string& label, const std::string& user_agent) override;

  // Thread: any.
  void emit(const std::string& event, const Json& payload) override;

  ShellWindow* window(const std::string& label) const;
  void forget(ShellWindow* window);
  // Destroys every window that is left, so that no page outlives the web profile at exit.
  void destroy_all();

 private:
  QWebEngineProfile& profile_;
  shell::Dispatcher* dispatcher_ = nullptr;
  UiThread& ui_;
  std::map<std::string, QPointer<ShellWindow>> windows_;
};

}  // namespace talven::qt
