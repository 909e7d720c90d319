#include "platform/linux/pulse_recorders.h"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include "platform/linux/pulse_loop.h"

namespace talven::linux_platform {

namespace {

// Longer names are no names the call rule knows; the rest is dropped rather than copied around.
constexpr std::size_t kMaxText = 1024;
// Parent links followed at most: deeper trees are not worth the reads, and a loop ends here.
constexpr int kMaxDepth = 64;

std::string bounded(std::string_view text) { return std::string(text.substr(0, kMaxText)); }

std::uint32_t pid_of(std::string_view text) {
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return pid;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid, const std::string& proc_root) {
  std::ifstream in(proc_root + "/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so the fields
  // start after the last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  const auto state = rest.find_first_not_of(' ');
  if (state == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(state + 1);
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  const auto end = rest.find(' ');
  const std::uint32_t parent = pid_of(rest.substr(0, end));
  if (parent == 0) return std::nullopt;
  return parent;
}

}  // namespace

std::optional<std::uint64_t> process_start(std::uint32_t pid, const std::string& proc_root) {
  if (pid == 0) return std::nullopt;
  std::ifstream in(proc_root + "/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // Field 22, the start time in clock ticks since boot; the fields after the command's last
  // ")" begin with the third.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  std::string_view field;
  for (int n = 3; n <= 22; ++n) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), start);
  if (error != std::errc() || end != field.data() + field.size() || field.empty())
    return std::nullopt;
  return start;
}

bool root_runs(std::uint32_t root, std::uint64_t start, const std::string& proc_root) {
  if (root == 0) return false;
  if (start == 0) {
    std::error_code ignored;
    return std::filesystem::exists(proc_root + "/" + std::to_string(root), ignored);
  }
  return process_start(root, proc_root) == start;
}

namespace {

std::map<std::string, std::string> properties_of(const pa_proplist* list) {
  std::map<std::string, std::string> out;
  if (list == nullptr) return out;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    if (const char* value = pa_proplist_gets(list, key)) out[key] = value;
  }
  return out;
}

struct SourceOutput {
  std::uint32_t source = PA_INVALID_INDEX;
  std::uint32_t client = PA_INVALID_INDEX;
  std::map<std::string, std::string> properties;
  std::string name;
  bool paused = false;
};

}  // namespace

Recorder recorder_from_properties(const std::map<std::string, std::string>& properties) {
  const auto get = [&](const char* key) -> std::string_view {
    const auto it = properties.find(key);
    return it == properties.end() ? std::string_view() : std::string_view(it->second);
  };
  Recorder r;
  r.pid = pid_of(get("application.process.id"));
  r.executable = bounded(get("application.process.binary"));
  r.app_name = bounded(get("application.name"));
  // PipeWire names a sandboxed client's app id from the portal; some apps name themselves.
  for (const char* key : {"pipewire.access.portal.app_id", "application.id"}) {
    if (!get(key).empty()) {
      r.app_id = bounded(get(key));
      break;
    }
  }
  r.stream_name = bounded(get("media.name"));
  return r;
}

std::optional<ProcessFacts> process_facts(std::uint32_t pid, const std::string& proc_root) {
  const auto parent = parent_of(pid, proc_root);
  if (!parent) return std::nullopt;
  std::error_code error;
  const auto exe =
      std::filesystem::read_symlink(proc_root + "/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  return ProcessFacts{*parent, exe.string()};
}

std::uint32_t recorder_tree_root(const Recorder& recorder, const std::string& proc_root) {
  if (recorder.pid == 0 || recorder.executable.empty()) return 0;
  const auto facts = process_facts(recorder.pid, proc_root);
  // A sandboxed app's pid is one of its own namespace: here it names some other process, whose
  // executable is not the one the stream names.
  if (!facts || std::filesystem::path(facts->executable).filename() != recorder.executable)
    return 0;
  return process_tree_root(recorder.pid, [&](std::uint32_t pid) {
    return process_facts(pid, proc_root);
  });
}

bool descends_from(std::uint32_t pid, std::uint32_t ancestor, const std::string& proc_root) {
  if (pid == 0 || ancestor == 0) return false;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (pid == ancestor) return true;
    if (pid <= 1) return false;
    const auto parent = parent_of(pid, proc_root);
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

// Everything but `loop` is guarded by the main-loop lock.
struct PulseRecorders::Connection final : PulseLoop {
  Connection(std::uint32_t own, std::chrono::milliseconds limit)
      : PulseLoop("pulse-recorders", "Talven call detector", limit), own_pid(own) {}
  ~Connection() override { close(); }

  const std::uint32_t own_pid;
  std::map<std::uint64_t, std::function<void()>> watchers;
  std::uint64_t next_watch = 0;

  void changed() {
    for (const auto& [number, callback] : watchers)
      if (callback) callback();
  }

  std::optional<RecordingState> list() {
    if (!connected()) return std::nullopt;
    const std::uint64_t mine = connection_number;
    // Sources that are real input devices: not the monitor of a sink.
    std::set<std::uint32_t> inputs;
    if (!finish(pa_context_get_source_info_list(
            context,
            [](pa_context*, const pa_source_info* info, int eol, void* data) {
              if (eol == 0 && info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX)
                static_cast<std::set<std::uint32_t>*>(data)->insert(info->index);
            },
            &inputs)))
      return std::nullopt;
    std::vector<SourceOutput> outputs;
    if (!finish(pa_context_get_source_output_info_list(
            context,
            [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
              if (eol != 0 || info == nullptr) return;
              static_cast<std::vector<SourceOutput>*>(data)->push_back(
                  {info->source, info->client, properties_of(info->proplist),
                   info->name != nullptr ? info->name : "", info->corked != 0});
            },
            &outputs)))
      return std::nullopt;
    // The client's properties fill what a stream does not carry itself.
    std::map<std::uint32_t, std::map<std::string, std::string>> clients;
    if (!finish(pa_context_get_client_info_list(
            context,
            [](pa_context*, const pa_client_info* info, int eol, void* data) {
              if (eol == 0 && info != nullptr)
                (*static_cast<std::map<std::uint32_t, std::map<std::string, std::string>>*>(
                    data))[info->index] = properties_of(info->proplist);
            },
            &clients))) {
      // A server that went away meanwhile leaves the first two answers as stale as the third.
      if (!still_ready(mine)) return std::nullopt;
      clients.clear();
    }
    RecordingState state;
    state.input_devices = !inputs.empty();
    for (SourceOutput& o : outputs) {
      if (!inputs.count(o.source)) continue;  // a monitor: a loopback or a screen recorder
      // A paused (corked) stream records nothing: a program that keeps one open while idle is
      // in no call, as on Windows, where only a session that runs counts.
      if (o.paused) continue;
      if (const auto it = clients.find(o.client); it != clients.end())
        o.properties.insert(it->second.begin(), it->second.end());
      if (!o.properties.count("media.name") && !o.name.empty()) o.properties["media.name"] = o.name;
      Recorder r = recorder_from_properties(o.properties);
      r.own = descends_from(r.pid, own_pid);
      if (!r.own) {
        r.tree_root = recorder_tree_root(r);
        r.tree_root_start = process_start(r.tree_root).value_or(0);
      }
      state.recorders.push_back(std::move(r));
    }
    return state;
  }

  void on_ready(pa_context* c) override {
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                          PA_SUBSCRIPTION_MASK_SOURCE);
    if (auto* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
    changed();  // a server met again after a restart: anything may have changed
  }
  void on_lost() override { changed(); }

  // Whether each recording stream was paused when last read: a pause or a resume changes who
  // records, its volume (which a meeting app's gain control changes many times a second) does
  // not.
  std::map<std::uint32_t, bool> paused;

  void on_dropped() override { paused.clear(); }

  void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index) override {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      // Devices that come or go; a source's own changes (its volume) tell nothing.
      if (kind != PA_SUBSCRIPTION_EVENT_CHANGE) changed();
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) return;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      paused.erase(index);
      changed();
      return;
    }
    // New or changed: read it again; only a new stream or a new pause state is news. Replies
    // come in the order of the server's events, so a removal that follows is never overtaken.
    if (auto* op = pa_context_get_source_output_info(c, index, &Connection::on_output, this))
      pa_operation_unref(op);
  }

  static void on_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    auto* self = static_cast<Connection*>(data);
    const bool now = info->corked != 0;
    const auto [it, added] = self->paused.try_emplace(info->index, now);
    if (added || it->second != now) {
      it->second = now;
      self->changed();
    }
  }
};

namespace {
class PulseRecorderWatch final : public RecorderWatch {
 public:
  PulseRecorderWatch(std::shared_ptr<PulseRecorders::Connection> connection, std::uint64_t number)
      : connection_(std::move(connection)), number_(number) {}
  ~PulseRecorderWatch() override {
    // Callbacks run with the loop locked, so none runs once this returns.
    LoopLock lock(connection_->loop);
    connection_->watchers.erase(number_);
  }

 private:
  std::shared_ptr<PulseRecorders::Connection> connection_;
  std::uint64_t number_;
};
}  // namespace

PulseRecorders::PulseRecorders(std::uint32_t own_pid, std::chrono::milliseconds reply_limit)
    : connection_(std::make_shared<Connection>(own_pid, reply_limit)) {}

PulseRecorders::~PulseRecorders() = default;

std::optional<RecordingState> PulseRecorders::recording() {
  if (connection_->loop == nullptr) return std::nullopt;
  LoopLock lock(connection_->loop);
  return connection_->list();
}

std::unique_ptr<RecorderWatch> PulseRecorders::watch(std::function<void()> changed) {
  if (connection_->loop == nullptr) return nullptr;
  LoopLock lock(connection_->loop);
  const std::uint64_t number = connection_->next_watch++;
  connection_->watchers[number] = std::move(changed);
  connection_->connected();
  return std::make_unique<PulseRecorderWatch>(connection_, number);
}

}  // namespace talven::linux_platform
