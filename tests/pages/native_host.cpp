#include "native_host.h"

#include <QCoreApplication>
#include <QUrl>
#include <QWebEnginePage>

#include "shell/window_labels.h"

namespace talven::pages {

namespace {
const std::string kWindow(shell::kMainWindow);

// Malformed text gives a discarded value instead of an exception. Callers catch it with their type
// test, since a discarded value is neither an object nor an array.
Json parse(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}
}  // namespace

// ---------------------------------------------------------------------------------------------

void ShellObject::call(const QString& json) { host_.on_call(json); }
void ShellObject::hello() { host_.on_hello(); }

void WebView2Object::postMessage(const QString& json) { host_.on_web_message(json); }

// ---------------------------------------------------------------------------------------------

void Recorder::invoked(const std::string& command, const Json& args) {
  std::lock_guard lock(mutex_);
  invocations_.push_back(Json::array({command, args}));
}

void Recorder::window_operation(const std::string& action) {
  std::lock_guard lock(mutex_);
  window_ops_.push_back(action);
}

void Recorder::page_sent(std::string_view text) {
  // Subscriptions as the page asked for them on the wire; whatever else it sends is the page
  // API's to judge.
  const Json m = parse(text);
  // Malformed text stops here too. The `contains` test has to come first, because `[]` on a const
  // object needs the key to exist.
  if (!m.is_object() || !m.contains("op") || !m["op"].is_string()) return;
  std::lock_guard lock(mutex_);
  if (m["op"] == "listen" && m.contains("event")) listens_.push_back(m["event"]);
  if (m["op"] == "unlisten") ++unlistens_;
}

// `message` must be a JSON object, as `value` throws on other types; `deliver` checks that before
// it calls. A missing event name is kept as null, missing listeners as an empty array.
void Recorder::event_delivered(const Json& message, bool delivered) {
  std::lock_guard lock(mutex_);
  events_.push_back({{"event", message.value("event", Json())},
                     {"listeners", message.value("listeners", Json::array())},
                     {"delivered", delivered}});
}

void Recorder::new_document() {
  std::lock_guard lock(mutex_);
  ++documents_;
}

void Recorder::non_string_dropped() {
  std::lock_guard lock(mutex_);
  ++non_strings_;
}

// Replaces the whole set, so `{}` drops all earlier outcomes. Entries are checked before anything
// is stored, and one bad entry leaves the old set in force. `{"main_show": {"error": "no"}}`
// passes; an entry with both `value` and `error` has size 2 and is refused.
bool Recorder::set_outcomes(const Json& outcomes) {
  if (!outcomes.is_object()) return false;
  for (const auto& [command, outcome] : outcomes.items()) {
    const bool value = outcome.is_object() && outcome.size() == 1 && outcome.contains("value");
    const bool error = outcome.is_object() && outcome.size() == 1 && outcome.contains("error") &&
                       outcome["error"].is_string();
    if (!value && !error) return false;
  }
  std::lock_guard lock(mutex_);
  outcomes_ = outcomes;
  return true;
}

shell::CommandResult Recorder::outcome(const std::string& command) const {
  std::lock_guard lock(mutex_);
  const auto it = outcomes_.find(command);
  if (it == outcomes_.end()) return shell::CommandResult::success();
  // `set_outcomes` let in entries with exactly one of the two keys, so without `error` there is a
  // `value` to read below.
  if (it->contains("error"))
    return shell::CommandResult::failure((*it)["error"].get<std::string>());
  return shell::CommandResult::success((*it)["value"]);
}

Json Recorder::state() const {
  std::lock_guard lock(mutex_);
  return {{"invocations", invocations_}, {"windowOps", window_ops_}, {"listens", listens_},
          {"unlistens", unlistens_},     {"events", events_},        {"documents", documents_},
          {"nonStrings", non_strings_}};
}

void Recorder::clear() {
  std::lock_guard lock(mutex_);
  invocations_ = Json::array();
  window_ops_ = Json::array();
  listens_ = Json::array();
  unlistens_ = 0;
  events_ = Json::array();
  non_strings_ = 0;
}

// ---------------------------------------------------------------------------------------------

bool RecordingDesktop::is_main(const std::string& label) { return label == kWindow; }

// Uses the same encoding as the address `on_call` passes along, so the two texts agree for the
// same page.
std::optional<std::string> RecordingDesktop::current_url(const std::string& label) const {
  if (!is_main(label)) return std::nullopt;
  return page_.url().toString(QUrl::FullyEncoded).toStdString();
}

// For a label other than the main window's, nothing is recorded and the caller gets false.
bool RecordingDesktop::record(const std::string& label, const char* action) {
  if (!is_main(label)) return false;
  recorder_.window_operation(action);
  return true;
}

// The queued connection defers the task to the event loop even when the caller is already on the
// UI thread. False means the task was not queued and will not run.
bool EventLoopThread::post(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!open_ || app == nullptr) return false;
  return QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------

NativeHost::NativeHost(QWebEnginePage& page, std::vector<std::string> service_origins,
                       Transport transport)
    : page_(page),
      desktop_(page, recorder_),
      shell_object_(*this),
      webview2_object_(*this),
      transport_(transport),
      workers_(std::make_unique<ThreadPool>(1, "workers")),
      blocking_(std::make_unique<ThreadPool>(2, "blocking")) {
  register_commands();
  api_ = std::make_unique<shell::PageApi>(
      shell::PageApiPorts{ui_, desktop_, *this, *workers_, *blocking_}, commands_,
      std::move(service_origins));
}

NativeHost::~NativeHost() {
  // Tasks in flight post their answers to the UI thread, and a caller check waits for it: run
  // what is queued, refuse what comes later, and only then stop the pools, while the page API
  // they call into still exists.
  ui_.close();
  QCoreApplication::sendPostedEvents();
  // Left to member order, `api_` would be destroyed before the pools, as it is declared after
  // them; hence the explicit resets.
  workers_.reset();
  blocking_.reset();
  // A post that saw `open_` true just before the close may have queued its task after the first
  // flush. This runs it while the members it may use still exist.
  QCoreApplication::sendPostedEvents();
}

QObject& NativeHost::channel_object() {
  if (transport_ == Transport::webview2) return webview2_object_;
  return shell_object_;
}

QString NativeHost::channel_object_name() const {
  return transport_ == Transport::webview2 ? QStringLiteral("webview2")
                                           : QStringLiteral("talvenShell");
}

void NativeHost::register_commands() {
  using shell::ArgKind;
  using shell::CallerRule;
  using shell::CommandResult;
  using shell::DecodedArgs;
  using shell::Invocation;
  using shell::Pool;

  // The commands the bridge calls, with the program's arguments, caller rules and pools; each
  // records its call and answers what the page asked it to.
  struct Recorded {
    std::string_view name;
    std::vector<shell::ArgInfo> args;
    CallerRule caller;
    Pool pool;
  };
  const Recorded recorded[] = {
      {"app_version", {}, CallerRule::None, Pool::Worker},
      {"main_show", {}, CallerRule::CheckCaller, Pool::Worker},
      {"set_title_bar_theme", {{"dark", ArgKind::Boolean}}, CallerRule::CheckCaller, Pool::Worker},
      {"ui_lang", {{"lang", ArgKind::Text}}, CallerRule::CheckCaller, Pool::Worker},
      {"session_active", {{"on", ArgKind::Boolean}}, CallerRule::CheckCaller, Pool::Worker},
      {"capture_screen", {}, CallerRule::CheckCaller, Pool::Blocking},
      {"capture_hidden_get", {}, CallerRule::CheckCaller, Pool::Worker},
      {"capture_hidden_set", {{"on", ArgKind::Boolean}}, CallerRule::CheckCaller, Pool::Blocking},
      {"overlay_open", {}, CallerRule::CheckCaller, Pool::Worker},
      {"overlay_hide", {}, CallerRule::CheckCaller, Pool::Worker},
      {"overlay_visible_get", {}, CallerRule::CheckCaller, Pool::Worker},
      {"detect_calls_get", {}, CallerRule::CheckCaller, Pool::Worker},
      {"detect_calls_set", {{"on", ArgKind::Boolean}}, CallerRule::CheckCaller, Pool::Worker},
      {"check_updates", {}, CallerRule::CheckCaller, Pool::Worker},
      {"capture_stop",
       {{"capture", ArgKind::Integer, true}},
       CallerRule::CheckCaller,
       Pool::Worker},
      {"capture_permit", {}, CallerRule::CheckCaller, Pool::Blocking},
  };
  for (const Recorded& command : recorded) {
    commands_.add(
        {command.name, command.args, command.caller, command.pool,
         [this, name = std::string(command.name)](const Invocation&, const DecodedArgs& args) {
           recorder_.invoked(name, args.values);
           return recorder_.outcome(name);
         }});
  }

  // Call audio keeps the page's frame channel, so that the page can have frames sent on it.
  commands_.add({"capture_start",
                 {{"onFrame", ArgKind::Channel}},
                 CallerRule::CheckCaller,
                 Pool::Blocking,
                 [this](const Invocation&, const DecodedArgs& args) {
                   recorder_.invoked("capture_start", args.values);
                   std::lock_guard lock(frames_mutex_);
                   frames_ = args.channel("onFrame");
                   return recorder_.outcome("capture_start");
                 }});

  // Controls for the test page. The page API's access policy still applies to them: a page of
  // another origin cannot reach them either.
  commands_.add({"__test_state",
                 {},
                 CallerRule::None,
                 Pool::Worker,
                 [this](const Invocation&, const DecodedArgs&) {
                   return CommandResult::success(recorder_.state());
                 }});
  commands_.add({"__test_clear",
                 {},
                 CallerRule::None,
                 Pool::Worker,
                 [this](const Invocation&, const DecodedArgs&) {
                   recorder_.clear();
                   return CommandResult::success();
                 }});
  commands_.add({"__test_outcomes",
                 {{"outcomes", ArgKind::Text}},
                 CallerRule::None,
                 Pool::Worker,
                 [this](const Invocation&, const DecodedArgs& args) {
                   if (!recorder_.set_outcomes(parse(args.text("outcomes"))))
                     return CommandResult::failure("outcomes: {command: {value} | {error}}");
                   return CommandResult::success();
                 }});
  commands_.add({"__test_frames",
                 {{"frames", ArgKind::Text}},
                 CallerRule::None,
                 Pool::Worker,
                 [this](const Invocation&, const DecodedArgs& args) {
                   const Json frames = parse(args.text("frames"));
                   if (!frames.is_array())
                     return CommandResult::failure("frames: [[sample...]...]");
                   std::lock_guard lock(frames_mutex_);
                   if (!frames_) return CommandResult::failure("no capture_start yet");
                   // Queued for the UI thread before this answer is, so the page has them all
                   // by the time its call resolves.
                   for (const Json& frame : frames)
                     if (!frames_->send(frame.dump()))
                       return CommandResult::failure("channel gone");
                   return CommandResult::success();
                 }});
  // Messages of the test's own to the page, posted before this answer is: [{"text": t}] posts
  // the text as the page API's messages go, [{"json": j}] the JSON value j itself (WebView2's
  // PostWebMessageAsJson; Qt WebChannel has no such thing).
  commands_.add({"__test_post",
                 {{"messages", ArgKind::Text}},
                 CallerRule::None,
                 Pool::Worker,
                 [this](const Invocation&, const DecodedArgs& args) {
                   const Json messages = parse(args.text("messages"));
                   const auto usage = CommandResult::failure("messages: [{text} | {json}]");
                   if (!messages.is_array()) return usage;
                   std::vector<std::pair<std::string, bool>> posts;
                   for (const Json& m : messages) {
                     if (!m.is_object() || m.size() != 1) return usage;
                     const bool as_json = m.contains("json");
                     const Json& text = as_json ? m["json"] : m.value("text", Json());
                     if (!text.is_string()) return usage;
                     if (as_json && (transport_ != Transport::webview2 ||
                                     parse(text.get<std::string>()).is_discarded()))
                       return CommandResult::failure("json: a JSON text, on WebView2 only");
                     posts.emplace_back(text.get<std::string>(), as_json);
                   }
                   ui_.post([this, posts] {
                     for (const auto& [text, as_json] : posts) post_to_page(text, as_json);
                   });
                   return CommandResult::success();
                 }});
  commands_.add({"__test_emit",
                 {{"event", ArgKind::Text}, {"payload", ArgKind::Text}},
                 CallerRule::None,
                 Pool::Worker,
                 [this](const Invocation&, const DecodedArgs& args) {
                   const Json payload = parse(args.text("payload"));
                   if (payload.is_discarded()) return CommandResult::failure("payload: JSON text");
                   // Posted to the UI thread before this answer is, so the page has the event
                   // by the time its call resolves.
                   api_->emit(args.text("event"), payload);
                   return CommandResult::success();
                 }});
}

bool NativeHost::deliver(const std::string& window_label, std::uint64_t document,
                         const std::string& text) {
  const bool current = window_label == kWindow && document == document_;
  if (const Json m = parse(text); m.is_object() && m.contains("kind") && m["kind"] == "event")
    recorder_.event_delivered(m, current);
  if (current) post_to_page(text, false);
  return current;
}

void NativeHost::post_to_page(const std::string& text, bool as_json) {
  if (transport_ == Transport::web_channel) {
    Q_EMIT shell_object_.message(QString::fromStdString(text));
    return;
  }
  // The page's side of WebView2 gets the JSON text of what was posted: for a string, its JSON
  // string literal.
  const std::string json =
      as_json ? text : Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  Q_EMIT webview2_object_.message(QString::fromStdString(json));
}

void NativeHost::on_call(const QString& json) {
  // Must outlive `view`, which points into its buffer.
  const QByteArray text = json.toUtf8();
  const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
  // Recorded ahead of the page API, so a subscription it refuses is still counted.
  recorder_.page_sent(view);
  api_->on_page_message(
      {kWindow, document_, page_.url().toString(QUrl::FullyEncoded).toStdString()}, view);
}

void NativeHost::on_hello() {
  // The page API of every document says hello first on Qt WebChannel: a reload is a new
  // document.
  if (transport_ == Transport::web_channel) new_document();
}

void NativeHost::on_load_started() {
  // WebView2's host counts documents itself, from the navigations of the page.
  if (transport_ == Transport::webview2) new_document();
}

void NativeHost::new_document() {
  ++document_;
  recorder_.new_document();
  api_->on_new_document(kWindow, document_);
}

void NativeHost::on_web_message(const QString& json) {
  if (transport_ != Transport::webview2) return;
  // As TryGetWebMessageAsString: only a posted string is a message of the page API.
  const QByteArray bytes = json.toUtf8();
  const Json value =
      parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!value.is_string()) {
    recorder_.non_string_dropped();
    return;
  }
  on_call(QString::fromStdString(value.get<std::string>()));
}

}  // namespace talven::pages
