#pragma once
// The program's side of the page API for page tests: the real `shell::PageApi` behind the
// program's transport of either system, with recording commands and a recording desktop in place
// of the program's modules and windows:
// - Qt WebChannel: a `talvenShell` object, as the Linux program's windows have it;
// - WebView2's web messages: a `webview2` object under webview2_transport.js, answering as the
//   Windows program's desktop does (strings only, documents counted by the host).
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/page.h"
#include "platform/ui_thread.h"
#include "shell/commands.h"
#include "shell/page_api.h"
#include "util/json.h"
#include "util/thread_pool.h"

class QWebEnginePage;

namespace talven::pages {

class NativeHost;

// What the page is talking to: the same slots and signal as the program's own object.
class ShellObject final : public QObject {
  Q_OBJECT
 public:
  explicit ShellObject(NativeHost& host) : host_(host) {}

 public Q_SLOTS:
  void call(const QString& json);
  void hello();

 Q_SIGNALS:
  void message(const QString& json);

 private:
  NativeHost& host_;
};

// WebView2's side of `window.chrome.webview` (webview2_transport.js): each message is the JSON
// text of what the page posted, or of what the host posts.
class WebView2Object final : public QObject {
  Q_OBJECT
 public:
  explicit WebView2Object(NativeHost& host) : host_(host) {}

 public Q_SLOTS:
  void postMessage(const QString& json);

 Q_SIGNALS:
  void message(const QString& json);

 private:
  NativeHost& host_;
};

enum class Transport { web_channel, webview2 };

// Everything the native side saw, for the page to query. Thread: any.
class Recorder {
 public:
  void invoked(const std::string& command, const Json& args);
  void window_operation(const std::string& action);
  void page_sent(std::string_view text);
  void event_delivered(const Json& message, bool delivered);
  void new_document();
  void non_string_dropped();
  // {"command": {"value": v} | {"error": "text"}}; commands not named answer null.
  bool set_outcomes(const Json& outcomes);
  shell::CommandResult outcome(const std::string& command) const;
  Json state() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  Json invocations_ = Json::array();  // [command, arguments]
  Json window_ops_ = Json::array();
  Json listens_ = Json::array();  // event names of the page's listen messages
  int unlistens_ = 0;
  Json events_ = Json::array();  // {"event", "listeners", "delivered"}
  int documents_ = 0;
  int non_strings_ = 0;  // page messages that were no strings, dropped as WebView2's host does
  Json outcomes_ = Json::object();
};

// The desktop of one window, "main", showing the test page; window operations are recorded.
class RecordingDesktop final : public Desktop {
 public:
  RecordingDesktop(QWebEnginePage& page, Recorder& recorder) : page_(page), recorder_(recorder) {}

  std::optional<std::string> create_window(const WindowOptions&) override { return "no windows"; }
  bool has_window(const std::string& label) const override { return is_main(label); }
  std::optional<std::string> current_url(const std::string& label) const override;
  bool navigate(const std::string&, const std::string&) override { return false; }
  bool show(const std::string&) override { return false; }
  bool hide(const std::string&) override { return false; }
  bool unminimize(const std::string&) override { return false; }
  bool minimize(const std::string& label) override { return record(label, "minimize"); }
  bool toggle_maximize(const std::string& label) override {
    return record(label, "toggleMaximize");
  }
  bool focus(const std::string&) override { return false; }
  bool close(const std::string& label) override { return record(label, "close"); }
  bool start_dragging(const std::string& label) override { return record(label, "startDragging"); }
  bool is_visible(const std::string& label) const override { return is_main(label); }
  bool set_title(const std::string&, const std::string&) override { return false; }
  bool set_dark_theme(const std::string&, bool) override { return false; }
  bool can_exclude_from_capture() const override { return false; }
  bool compositing() const override { return true; }
  bool set_capture_excluded(const std::string&, bool) override { return false; }
  bool set_click_through(const std::string&, bool) override { return false; }
  bool set_always_on_top(const std::string&, bool) override { return false; }
  std::optional<Rect> outer_bounds(const std::string&) const override { return std::nullopt; }
  bool set_outer_bounds(const std::string&, const Rect&) override { return false; }
  std::vector<Monitor> monitors() const override { return {}; }
  bool eval_script(const std::string&, const std::string&) override { return false; }
  std::optional<std::string> user_agent(const std::string&) const override { return std::nullopt; }
  bool set_user_agent(const std::string&, const std::string&) override { return false; }

 private:
  static bool is_main(const std::string& label);
  bool record(const std::string& label, const char* action);

  QWebEnginePage& page_;
  Recorder& recorder_;
};

// The Qt event loop as the UI thread. Posts are refused once it is closed.
class EventLoopThread final : public UiThread {
 public:
  bool post(std::function<void()> task) override;
  bool is_ui_thread() const override { return std::this_thread::get_id() == id_; }
  void close() { open_ = false; }

 private:
  const std::thread::id id_ = std::this_thread::get_id();
  std::atomic<bool> open_{true};
};

class NativeHost final : public PageTransport {
 public:
  // `service_origins` decide which pages count as the service's, for the bridge and the page API.
  NativeHost(QWebEnginePage& page, std::vector<std::string> service_origins,
             Transport transport = Transport::web_channel);
  ~NativeHost() override;

  // The object to register on the page's web channel, under this name.
  QObject& channel_object();
  QString channel_object_name() const;

  bool deliver(const std::string& window_label, std::uint64_t document,
               const std::string& text) override;

  // From the page, on the UI thread.
  void on_call(const QString& json);
  void on_hello();
  // WebView2: a web message's JSON text, and a new document of the page starting to load.
  void on_web_message(const QString& json);
  void on_load_started();

 private:
  void register_commands();
  void new_document();
  // Posts to the page as the transport does: a string (PostWebMessageAsString on WebView2), or,
  // with `as_json`, the JSON value itself (PostWebMessageAsJson, which only WebView2 has).
  void post_to_page(const std::string& text, bool as_json);

  QWebEnginePage& page_;
  Recorder recorder_;
  EventLoopThread ui_;
  RecordingDesktop desktop_;
  ShellObject shell_object_;
  WebView2Object webview2_object_;
  const Transport transport_;
  shell::CommandTable commands_;
  std::uint64_t document_ = 0;
  // One worker thread: commands the page does not await (the language sync) are then recorded
  // in the order the page sent them.
  std::unique_ptr<ThreadPool> workers_;
  std::unique_ptr<ThreadPool> blocking_;
  std::unique_ptr<shell::PageApi> api_;
  std::mutex frames_mutex_;
  std::shared_ptr<PageChannel> frames_;  // the last capture_start's
};

}  // namespace talven::pages
