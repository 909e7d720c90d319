#include "shell/page_api.h"

#include <deque>
#include <mutex>

#include "platform/desktop.h"
#include "platform/ui_thread.h"
#include "util/thread_pool.h"

namespace talven::shell {

namespace {

// Ids are what the page chose; only small, plain values are echoed back.
bool usable_id(const Json& id) {
  return id.is_number_integer() || (id.is_string() && id.get_ref<const std::string&>().size() <= 64);
}

// Finds the top-level "id" of a message too large to be read as a whole, without building it,
// so that even that message gets its answer.
class IdScanner final : public nlohmann::json_sax<Json> {
 public:
  Json id;
  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override {
    return scalar(v.size() <= 64 ? Json(v) : Json(nullptr));
  }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    id_next_ = depth_ == 1 && k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar(Json v) {
    if (id_next_ && depth_ == 1) id = std::move(v);
    id_next_ = false;
    return true;
  }
  bool open() {
    if (depth_ == 1) id_next_ = false;  // an id that is an object or array is no id
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool id_next_ = false;
};

const std::string* text_member(const Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Messages to one page's channel. Sends come from any thread; they wait in a bounded queue that
// one posted task at a time carries to the UI thread, so a stalled UI thread costs at most
// `kChannelBacklog` messages of memory.
class TransportChannel final : public PageChannel,
                               public std::enable_shared_from_this<TransportChannel> {
 public:
  TransportChannel(UiThread& ui, PageTransport& transport, PageSource page, std::uint64_t id)
      : ui_(ui), transport_(transport), page_(std::move(page)),
        prefix_(R"({"kind":"channel","channel":)" + std::to_string(id) + R"(,"data":)") {}

  bool send(std::string_view json_text) override {
    std::string text;
    text.reserve(prefix_.size() + json_text.size() + 1);
    text.append(prefix_).append(json_text).push_back('}');
    bool post = false;
    {
      std::lock_guard lock(mutex_);
      if (gone_) return false;
      if (queue_.size() >= kChannelBacklog) queue_.pop_front();
      queue_.push_back(std::move(text));
      post = !flush_posted_;
      flush_posted_ = true;
    }
    if (post && !ui_.post([self = shared_from_this()] { self->flush(); })) {
      std::lock_guard lock(mutex_);
      gone_ = true;
      queue_.clear();
      return false;
    }
    return true;
  }

 private:
  // Thread: UI.
  void flush() {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
      flush_posted_ = false;
    }
    for (const std::string& text : batch) {
      if (!transport_.deliver(page_.window_label, page_.document, text)) {
        std::lock_guard lock(mutex_);
        gone_ = true;
        queue_.clear();
        return;
      }
    }
  }

  UiThread& ui_;
  PageTransport& transport_;
  const PageSource page_;
  const std::string prefix_;
  std::mutex mutex_;
  std::deque<std::string> queue_;
  bool flush_posted_ = false;
  bool gone_ = false;
};

}  // namespace

std::string reply_text(const Json& id, const CommandResult& result) {
  Json m = {{"kind", "reply"}, {"id", id}, {"ok", result.ok}};
  if (!result.ok) m["error"] = result.error;
  else if (result.value_text.empty()) m["value"] = result.value;
  else {
    std::string text = dump_compact(m);
    text.pop_back();  // the closing brace
    return text + ",\"value\":" + result.value_text + "}";
  }
  return dump_compact(m);
}

PageApi::PageApi(PageApiPorts ports, const CommandTable& commands,
                 std::vector<std::string> service_origins)
    : ports_(ports), commands_(commands), service_origins_(std::move(service_origins)),
      policy_(commands, service_origins_) {}

void PageApi::on_page_message(const PageSource& from, std::string_view text) {
  if (text.size() > kMaxPageMessageBytes) {
    IdScanner scanner;
    Json::sax_parse(text.begin(), text.end(), &scanner, Json::input_format_t::json, false);
    if (usable_id(scanner.id))
      reply(from, scanner.id, CommandResult::failure("invalid message: too large"));
    return;
  }
  const Json message = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return;
  const auto id_it = message.find("id");
  if (id_it == message.end() || !usable_id(*id_it)) return;
  const Json id = *id_it;
  // Every path below checks the kinds it reads; this guard only keeps an overlooked one from
  // ending the process.
  try {
    handle(from, id, message);
  } catch (const std::exception&) {
    reply(from, id, CommandResult::failure("invalid message"));
  }
}

void PageApi::handle(const PageSource& from, const Json& id, const Json& message) {
  const std::string* op = text_member(message, "op");
  if (op == nullptr) return reply(from, id, CommandResult::failure("invalid message: no operation"));
  if (*op == "invoke") return invoke(from, id, message);
  if (*op == "listen") return listen(from, id, message);
  if (*op == "unlisten") return unlisten(from, id, message);
  if (*op == "window") return window_operation(from, id, message);
  reply(from, id, CommandResult::failure("invalid message: unknown operation"));
}

CommandResult PageApi::refusal(const std::string& what) const {
  // The framework's own refusal; it says "not allowed" like the command guard so that pages
  // handle both the same way.
  return CommandResult::failure(std::string(kNotAllowed) + ": " + what +
                                " is not permitted for this page");
}

void PageApi::invoke(const PageSource& from, const Json& id, const Json& message) {
  const std::string* name = text_member(message, "command");
  if (name == nullptr) return reply(from, id, CommandResult::failure("invalid message: no command"));
  const CommandInfo* command = commands_.find(*name);
  if (command == nullptr) return reply(from, id, CommandResult::failure("unknown command: " + *name));
  if (!policy_.is_granted(from.window_label, from.page_url, allow_permission(command->name)))
    return reply(from, id, refusal(*name));

  static const Json kNoArgs = Json::object();
  const auto args_it = message.find("args");
  const Json& args = args_it == message.end() ? kNoArgs : *args_it;
  if (!args.is_object())
    return reply(from, id,
                 CommandResult::failure("invalid arguments for command " + *name +
                                        ": the arguments must be an object"));

  Invocation invocation;
  invocation.window_label = from.window_label;
  invocation.page_url = [&ui = ports_.ui, &desktop = ports_.desktop,
                         label = from.window_label]() -> std::optional<std::string> {
    return run_on_ui(ui, [&desktop, &label] { return desktop.current_url(label); },
                     std::optional<std::string>());
  };
  invocation.open_channel = [&ui = ports_.ui, &transport = ports_.transport,
                             from](const Json& arg) -> std::shared_ptr<PageChannel> {
    if (!arg.is_object() || arg.size() != 1) return nullptr;
    const auto it = arg.find("__channel");
    if (it == arg.end() || !it->is_number_unsigned()) return nullptr;
    return std::make_shared<TransportChannel>(ui, transport, from, it->get<std::uint64_t>());
  };

  auto decoded = std::make_shared<DecodedArgs>();
  if (auto error = decode_args(*command, args, invocation, *decoded))
    return reply(from, id, CommandResult::failure(*error));

  ThreadPool& pool = command->pool == Pool::Blocking ? ports_.blocking : ports_.workers;
  pool.post([this, command, decoded, from, id, invocation = std::move(invocation)] {
    // The caller rule asks for the page's address at this moment, which waits for the UI
    // thread: it runs here, never on the UI thread.
    auto refused = refuse_caller(*command, invocation, service_origins_);
    CommandResult result = refused ? std::move(*refused) : command->handler(invocation, *decoded);
    ports_.ui.post([this, from, id, result = std::move(result)] { reply(from, id, result); });
  });
}

PageApi::Listeners& PageApi::listeners_of(const PageSource& page) {
  Listeners& entry = listeners_[page.window_label];
  if (entry.document != page.document) entry = Listeners{page.document, {}};
  return entry;
}

void PageApi::listen(const PageSource& from, const Json& id, const Json& message) {
  if (!policy_.is_granted(from.window_label, from.page_url, kPermListen))
    return reply(from, id, refusal("event.listen"));
  const std::string* event = text_member(message, "event");
  if (event == nullptr || event->size() > 256)
    return reply(from, id, CommandResult::failure("invalid message: no event"));
  const std::uint64_t listener = next_listener_++;
  listeners_of(from).events[listener] = *event;
  reply(from, id, CommandResult::success(listener));
}

void PageApi::unlisten(const PageSource& from, const Json& id, const Json& message) {
  if (!policy_.is_granted(from.window_label, from.page_url, kPermUnlisten))
    return reply(from, id, refusal("event.unlisten"));
  const auto it = message.find("listener");
  if (it != message.end() && it->is_number_unsigned())
    listeners_of(from).events.erase(it->get<std::uint64_t>());
  reply(from, id, CommandResult::success());
}

void PageApi::window_operation(const PageSource& from, const Json& id, const Json& message) {
  struct Operation {
    const char* action;
    const char* permission;
    bool (Desktop::*run)(const std::string&);
  };
  static constexpr Operation kOperations[] = {
      {"minimize", kPermMinimize, &Desktop::minimize},
      {"toggleMaximize", kPermToggleMaximize, &Desktop::toggle_maximize},
      {"close", kPermClose, &Desktop::close},
      {"startDragging", kPermStartDragging, &Desktop::start_dragging},
  };
  const std::string* action = text_member(message, "action");
  for (const Operation& operation : kOperations) {
    if (action == nullptr || *action != operation.action) continue;
    if (!policy_.is_granted(from.window_label, from.page_url, operation.permission))
      return reply(from, id, refusal("window." + *action));
    // Answer first: closing ends the page.
    reply(from, id, CommandResult::success());
    (ports_.desktop.*operation.run)(from.window_label);
    return;
  }
  reply(from, id, refusal("window." + (action ? *action : std::string("?"))));
}

void PageApi::reply(const PageSource& to, const Json& id, const CommandResult& result) {
  ports_.transport.deliver(to.window_label, to.document, reply_text(id, result));
}

void PageApi::on_new_document(const std::string& window_label, std::uint64_t document) {
  listeners_[window_label] = Listeners{document, {}};
}

void PageApi::on_window_gone(const std::string& window_label) {
  if (const auto it = listeners_.find(window_label); it != listeners_.end()) listeners_.erase(it);
}

void PageApi::emit(const std::string& event, const Json& payload) {
  ports_.ui.post([this, event, payload] {
    for (const auto& [label, entry] : listeners_) {
      Json ids = Json::array();
      for (const auto& [listener, name] : entry.events)
        if (name == event) ids.push_back(listener);
      if (ids.empty()) continue;
      const Json m = {{"kind", "event"}, {"event", event}, {"payload", payload}, {"listeners", ids}};
      ports_.transport.deliver(label, entry.document, dump_compact(m));
    }
  });
}

}  // namespace talven::shell
