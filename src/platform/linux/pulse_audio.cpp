#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "platform/linux/pulse_loop.h"
#include "platform/linux/pulse_recorders.h"

namespace talven::linux_platform {

namespace {

// With ADJUST_LATENCY the server hands our fragment size on to the sink as its latency, through
// the monitor. Small fragments (we asked for 10 ms once) make the sink, and every application
// playing into it, wake up more often and crackle sooner. 25 ms is the sound server's own default
// fragment, which a sink playing a call runs at or below anyway; larger ones (50 ms was tried)
// put the first sound on the page past 150 ms at the 95th percentile, because a 100 ms block
// then waits for up to half a block more, and the sink's first chunk after an application
// starts is rendered before our stream is uncorked.
constexpr pa_usec_t kFragment_us = 25'000;
// What the server holds for us at most. The handler drains the stream all the time, so this only
// matters when the main loop stalls: older sound is dropped rather than delivered late.
constexpr pa_usec_t kMaxBuffered_us = 500'000;
constexpr std::uint32_t kServerDefault = std::numeric_limits<std::uint32_t>::max();

// Monitors are recorded as float32 whatever the sink mixes in (24-bit, A-law, big-endian...):
// the server converts, and the handlers see one sample type only.
constexpr SampleFormat kCaptureFormat = SampleFormat::F32;

std::variant<StreamFormat, AudioError> stream_format_of(const pa_sample_spec& sink) {
  if (pa_sample_spec_valid(&sink) == 0) return AudioError{AudioFailure::StreamTypeNotSupported, {}};
  return StreamFormat{sink.channels, sink.rate, kCaptureFormat};
}

pa_sample_spec capture_format(const pa_sample_spec& sink) {
  return {PA_SAMPLE_FLOAT32NE, sink.rate, sink.channels};
}

// An open loopback stream, told when the playing state of the sinks may have changed, and when a
// sink has changed (its rate, for one).
class PlaybackFollower {
 public:
  virtual ~PlaybackFollower() = default;
  virtual void playback_changed() = 0;
  virtual void sink_changed(const pa_sink_info& sink) = 0;
};

struct SinkFacts {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> description;
  pa_sample_spec sample{};
  pa_channel_map channel_map{};
  std::string monitor;
  bool muted = false;
};

SinkFacts facts_of(const pa_sink_info& info) {
  SinkFacts facts;
  facts.index = info.index;
  facts.name = info.name ? info.name : "";
  if (info.description) facts.description = info.description;
  facts.sample = info.sample_spec;
  facts.channel_map = info.channel_map;
  facts.monitor = info.monitor_source_name ? info.monitor_source_name : "";
  facts.muted = info.mute != 0;
  return facts;
}

}  // namespace

// The main loop, the server connection and what is known of the server's playback streams.
// Everything but `loop` is guarded by the main-loop lock.
struct PulseAudioSystem::Connection final : PulseLoop {
  explicit Connection(std::chrono::milliseconds limit) : PulseLoop("pulse-loop", "Talven", limit) {}
  ~Connection() override { close(); }

  struct PlaybackStream {
    std::uint32_t sink = 0;
    bool corked = false;
    std::uint32_t owner_module = PA_INVALID_INDEX;
    std::uint32_t client = PA_INVALID_INDEX;
    // PulseAudio names the native protocol module as the owner of every application's stream,
    // so only a stream with an owner module and no client is one of the server's own.
    bool from_module() const {
      return owner_module != PA_INVALID_INDEX && client == PA_INVALID_INDEX;
    }
  };
  // The server's playback streams (sink inputs) by index, kept current by a subscription.
  std::map<std::uint32_t, PlaybackStream> playback;
  // Open loopback streams; they unregister when they close.
  std::set<PlaybackFollower*> followers;
  // Device watches by number; they unregister when they are destroyed.
  std::map<std::uint64_t, std::function<void()>> watchers;
  std::uint64_t next_watch = 0;

  // Whether an application plays into `sink`. The streams of the server's own modules do not
  // count: a loopback, remap, combined or echo-cancelling sink plays what it gets into another
  // sink, and recording that sink's monitor too would deliver every voice twice, as an echo.
  bool sink_playing(std::uint32_t sink) const {
    return std::any_of(playback.begin(), playback.end(), [&](const auto& entry) {
      const PlaybackStream& p = entry.second;
      return p.sink == sink && !p.corked && !p.from_module();
    });
  }

  // Whether the playback stream `input` plays: it exists and is not paused.
  bool input_playing(std::uint32_t input) const {
    const auto it = playback.find(input);
    return it != playback.end() && !it->second.corked;
  }

  void playback_changed() {
    for (PlaybackFollower* follower : followers) follower->playback_changed();
  }

  void devices_changed() {
    for (const auto& [number, changed] : watchers) {
      if (changed) changed();
    }
  }

  void on_dropped() override { playback.clear(); }

  std::vector<SinkFacts> sinks() {
    std::vector<SinkFacts> out;
    auto* op = pa_context_get_sink_info_list(
        context,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          if (eol == 0 && info != nullptr)
            static_cast<std::vector<SinkFacts>*>(data)->push_back(facts_of(*info));
        },
        &out);
    if (!finish(op)) return {};
    return out;
  }

  std::optional<SinkFacts> sink_named(const char* name) {
    std::optional<SinkFacts> out;
    auto* op = pa_context_get_sink_info_by_name(
        context, name,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          if (eol == 0 && info != nullptr)
            *static_cast<std::optional<SinkFacts>*>(data) = facts_of(*info);
        },
        &out);
    if (!finish(op)) return std::nullopt;
    return out;
  }

  std::optional<SinkFacts> default_sink() {
    std::optional<std::string> name;
    auto* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
          if (info != nullptr && info->default_sink_name != nullptr)
            *static_cast<std::optional<std::string>*>(data) = info->default_sink_name;
        },
        &name);
    if (!finish(op) || !name) return std::nullopt;
    return sink_named(name->c_str());
  }

  void on_ready(pa_context* c) override {
    // Sent before any caller's request, so the list of playback streams is known by the time
    // the reply to that request arrives.
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SINK_INPUT);
    if (auto* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
    if (auto* op = pa_context_get_sink_input_info_list(c, &Connection::on_playback, this))
      pa_operation_unref(op);
    // A server met for the first time or again after a restart: every device may be new.
    devices_changed();
  }
  void on_lost() override { devices_changed(); }

  void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index) override {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
      devices_changed();
      // A sink whose rate changed (the server switches an idle sink to the rate of the player
      // that starts on it) would otherwise go on being recorded at its old rate, converted by
      // the server before we convert it again.
      if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE) {
        if (auto* op = pa_context_get_sink_info_by_index(c, index, &Connection::on_sink, this))
          pa_operation_unref(op);
      }
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (playback.erase(index) != 0) playback_changed();
      devices_changed();  // a program's capture drops the stream
      return;
    }
    // New or changed (corked, moved to another sink): read it again. Replies come in the order
    // of the server's events, so a removal that follows is never overtaken.
    if (auto* op = pa_context_get_sink_input_info(c, index, &Connection::on_playback, this))
      pa_operation_unref(op);
  }

  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    auto* self = static_cast<Connection*>(data);
    // A follower that fails here is only marked; it stays registered until it is destroyed.
    for (PlaybackFollower* follower : self->followers) follower->sink_changed(*info);
  }

  static void on_playback(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    auto* self = static_cast<Connection*>(data);
    const auto known = self->playback.find(info->index);
    // A program's capture opens a stream for a new one of the program's, or one that has come
    // to a sink (PipeWire announces a stream before it is linked to one).
    const bool placed = known == self->playback.end() || known->second.sink != info->sink;
    self->playback[info->index] = {info->sink, info->corked != 0, info->owner_module, info->client};
    self->playback_changed();
    if (placed) self->devices_changed();
  }
};

namespace {

class PulseDeviceWatch final : public DeviceWatch {
 public:
  PulseDeviceWatch(std::shared_ptr<PulseAudioSystem::Connection> connection, std::uint64_t number)
      : connection_(std::move(connection)), number_(number) {}
  ~PulseDeviceWatch() override {
    // Taking the loop lock waits for a call in progress: watches are called with it held.
    LoopLock lock(connection_->loop);
    connection_->watchers.erase(number_);
  }
  PulseDeviceWatch(const PulseDeviceWatch&) = delete;
  PulseDeviceWatch& operator=(const PulseDeviceWatch&) = delete;

 private:
  std::shared_ptr<PulseAudioSystem::Connection> connection_;
  const std::uint64_t number_;
};

class PulseLoopbackStream final : public LoopbackStream, private PlaybackFollower {
 public:
  // With `input`, only what that playback stream plays into the sink is recorded.
  PulseLoopbackStream(std::shared_ptr<PulseAudioSystem::Connection> connection,
                      LoopbackHandlers handlers, std::uint32_t sink,
                      std::optional<std::uint32_t> input = std::nullopt)
      : connection_(std::move(connection)),
        handlers_(std::move(handlers)),
        sink_(sink),
        input_(input) {}

  ~PulseLoopbackStream() override {
    // Taking the loop lock waits for a handler that is running: handlers run with it held.
    LoopLock lock(connection_->loop);
    connection_->followers.erase(this);
    drop_stream();
  }
  PulseLoopbackStream(const PulseLoopbackStream&) = delete;
  PulseLoopbackStream& operator=(const PulseLoopbackStream&) = delete;

  // Loop locked. Records the sink's monitor as float32 at the sink's rate, channels and channel
  // map.
  std::optional<AudioError> connect(const SinkFacts& sink) {
    auto& c = *connection_;
    const std::uint64_t mine = c.connection_number;
    monitor_ = sink.monitor;
    if (!start_stream(sink.sample, sink.channel_map)) return backend_error();
    c.followers.insert(this);
    const bool settled = c.wait_until([&] {
      const auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    // While it waited, another caller may have dropped the connection the stream was made on.
    if (!c.still_ready(mine))
      return AudioError{AudioFailure::Backend, pa_strerror(PA_ERR_CONNECTIONTERMINATED)};
    if (!settled)
      return AudioError{AudioFailure::Backend, "the sound server did not answer in time"};
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (pa_context_errno(c.context) == PA_ERR_NOENTITY)
        return AudioError{AudioFailure::StreamDeviceGone, {}};
      return backend_error();
    }
    ready_ = true;
    // The sink may have started or stopped playing while the stream was being made (and a
    // program's stream ended or moved).
    playback_changed();
    return std::nullopt;
  }

 private:
  // Loop locked. Makes `stream_` record the monitor as float32 at the sink's rate, channels and
  // channel map, and connects it without waiting; whether the server took it.
  bool start_stream(const pa_sample_spec& sink_spec, const pa_channel_map& channel_map) {
    auto& c = *connection_;
    recorded_ = capture_format(sink_spec);
    stream_ = pa_stream_new(c.context, "Call audio", &recorded_, &channel_map);
    if (stream_ == nullptr) return false;
    if (input_ && pa_stream_set_monitor_stream(stream_, *input_) < 0) return false;
    pa_stream_set_state_callback(stream_, &PulseLoopbackStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseLoopbackStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kMaxBuffered_us, &recorded_));
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment_us, &recorded_));
    attr.tlength = attr.prebuf = attr.minreq = kServerDefault;
    // Without DONT_MOVE the server would move us to another source when the sink goes away,
    // and we would record the wrong device instead of failing. A recording never keeps its sink
    // from suspending, and starts corked when there is nothing to record.
    corked_ = !playing();
    auto flags =
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND;
    if (corked_) flags |= PA_STREAM_START_CORKED;
    return pa_stream_connect_record(stream_, monitor_.c_str(), &attr,
                                    static_cast<pa_stream_flags_t>(flags)) >= 0;
  }

  // Loop locked. Lets go of `stream_` without a word from it.
  void drop_stream() {
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  void playback_changed() override {
    if (input_) follow_input();
    follow_sink();
  }

  // Loop locked. Whether what this stream records plays now.
  bool playing() const {
    return input_ ? connection_->input_playing(*input_) : connection_->sink_playing(sink_);
  }

  // Loop locked. A program's stream that ended ends this recording: PulseAudio kills it itself,
  // PipeWire might go on recording the sink's whole monitor. One that moved to another sink is
  // PulseAudio's to end (the owner then records it where it went); PipeWire keeps recording it
  // alone wherever it plays.
  void follow_input() {
    if (!ready_ || failed_) return;
    if (connection_->playback.count(*input_) != 0) {
      seen_input_ = true;
      return;
    }
    // Not known yet is not gone: a stream opened as soon as it appeared may be recorded before
    // its first report arrives.
    if (!seen_input_) return;
    failed_ = true;
    drop_stream();
    if (handlers_.on_error) handlers_.on_error(AudioError{AudioFailure::DeviceGone, {}});
  }

  // Loop locked. The server switches an idle sink to the rate of a player that starts on it. A
  // stream at the old rate would have the server convert, so a new one takes over at once at
  // the sink's new rate and channels; the handler hears of the format before its first data.
  // Without a format handler the stream ends instead, and its owner opens a new one.
  void sink_changed(const pa_sink_info& sink) override {
    if (sink.index != sink_ || !ready_ || failed_) return;
    if (sink.sample_spec.rate == recorded_.rate && sink.sample_spec.channels == recorded_.channels)
      return;
    if (!handlers_.on_format) {
      failed_ = true;
      drop_stream();
      if (handlers_.on_error)
        handlers_.on_error(AudioError{AudioFailure::Backend,
                                      "the device now plays at " +
                                          std::to_string(sink.sample_spec.rate) + " Hz, " +
                                          std::to_string(sink.sample_spec.channels) + " channels"});
      return;
    }
    // The sink only changes its rate while idle, so nothing is under way in the old stream.
    drop_stream();
    carry_.clear();
    ready_ = false;
    if (!start_stream(sink.sample_spec, sink.channel_map)) {
      failed_ = true;
      if (handlers_.on_error) handlers_.on_error(backend_error());
      return;
    }
    handlers_.on_format(StreamFormat{recorded_.channels, recorded_.rate, kCaptureFormat});
    // on_state takes it from here: ready, or a failure for the handler.
    reconnecting_ = true;
  }

  // Loop locked. Corked while the sink is idle: the server then sends none of the monitor's
  // zeros and lets the sink suspend; uncorked as soon as an application plays into it.
  void follow_sink() {
    if (stream_ == nullptr || failed_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    const bool cork = !playing();
    if (cork == corked_) return;
    corked_ = cork;
    if (auto* op = pa_stream_cork(stream_, cork ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
    // The end of what played is in the handler's part-filled block; nothing else will fill it.
    if (cork && handlers_.on_idle) handlers_.on_idle();
  }

  AudioError backend_error() const {
    pa_context* context =
        stream_ != nullptr ? pa_stream_get_context(stream_) : connection_->context;
    const int code = context != nullptr ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
    return AudioError{AudioFailure::Backend, pa_strerror(code)};
  }

  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseLoopbackStream*>(data);
    pa_threaded_mainloop_signal(self->connection_->loop, 0);
    const auto state = pa_stream_get_state(s);
    if (self->reconnecting_ && state == PA_STREAM_READY) {
      self->reconnecting_ = false;
      self->ready_ = true;
      self->follow_sink();
      return;
    }
    // Failures while opening are the opener's to report; afterwards (and while a stream that
    // followed its sink's new rate connects) the stream ends only when its source went away
    // (sink unloaded, device unplugged) or the server did.
    if ((!self->ready_ && !self->reconnecting_) || self->failed_ || PA_STREAM_IS_GOOD(state))
      return;
    self->reconnecting_ = false;
    self->failed_ = true;
    if (self->handlers_.on_error)
      self->handlers_.on_error(AudioError{AudioFailure::DeviceGone, {}});
  }

  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<PulseLoopbackStream*>(data);
    const void* bytes = nullptr;
    std::size_t length = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &length) < 0 || length == 0) return;
      // A null pointer is a hole (the server had nothing); it has no samples to give. What comes
      // while the sink is idle is what was under way when it stopped, or the zeros of a stream
      // still being corked.
      if (bytes != nullptr && !self->failed_ && self->playing()) {
        self->deliver(bytes, length);
      } else {
        self->carry_.clear();
      }
      pa_stream_drop(s);
    }
  }

  void deliver(const void* bytes, std::size_t length) {
    if (!handlers_.on_data) return;
    // The server's buffers are aligned and hold whole samples; copy only when one is not.
    const bool aligned = reinterpret_cast<std::uintptr_t>(bytes) % kSampleBytes == 0;
    if (carry_.empty() && aligned && length % kSampleBytes == 0) {
      handlers_.on_data(samples_of(kCaptureFormat, bytes, length / kSampleBytes));
      return;
    }
    const auto* first = static_cast<const std::byte*>(bytes);
    carry_.insert(carry_.end(), first, first + length);
    const std::size_t whole = carry_.size() / kSampleBytes * kSampleBytes;
    if (whole == 0) return;
    aligned_.resize((whole + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    std::memcpy(aligned_.data(), carry_.data(), whole);
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
    handlers_.on_data(samples_of(kCaptureFormat, aligned_.data(), whole / kSampleBytes));
  }

  std::shared_ptr<PulseAudioSystem::Connection> connection_;
  LoopbackHandlers handlers_;
  const std::uint32_t sink_;
  const std::optional<std::uint32_t> input_;
  bool seen_input_ = false;  // `input_` has been in the list of playback streams
  static constexpr std::size_t kSampleBytes = sample_bytes(kCaptureFormat);
  pa_stream* stream_ = nullptr;
  pa_sample_spec recorded_{};
  std::string monitor_;
  bool ready_ = false;
  bool reconnecting_ = false;  // a stream at the sink's new rate is being connected
  bool failed_ = false;
  bool corked_ = false;                 // as last asked of the server
  std::vector<std::byte> carry_;        // part of a sample left over from the last piece
  std::vector<std::uint64_t> aligned_;  // room aligned for any sample type
};

}  // namespace

PulseAudioSystem::PulseAudioSystem(std::chrono::milliseconds reply_limit)
    : connection_(std::make_shared<Connection>(reply_limit)) {}

PulseAudioSystem::~PulseAudioSystem() = default;

std::vector<RenderEndpoint> PulseAudioSystem::render_endpoints() {
  if (connection_->loop == nullptr) return {};
  std::vector<SinkFacts> sinks;
  {
    LoopLock lock(connection_->loop);
    if (!connection_->connected()) return {};
    sinks = connection_->sinks();
  }
  std::vector<RenderEndpoint> endpoints;
  endpoints.reserve(sinks.size());
  for (auto& sink : sinks) {
    endpoints.push_back(
        {std::move(sink.name), std::move(sink.description), stream_format_of(sink.sample)});
  }
  return endpoints;
}

std::optional<std::string> PulseAudioSystem::default_render_name() {
  if (connection_->loop == nullptr) return std::nullopt;
  LoopLock lock(connection_->loop);
  if (!connection_->connected()) return std::nullopt;
  auto sink = connection_->default_sink();
  return sink ? sink->description : std::nullopt;
}

std::optional<bool> PulseAudioSystem::speakers_muted() {
  if (connection_->loop == nullptr) return std::nullopt;
  LoopLock lock(connection_->loop);
  if (!connection_->connected()) return std::nullopt;
  auto sink = connection_->default_sink();
  if (!sink) return std::nullopt;
  return sink->muted;
}

AudioSystem::OpenResult PulseAudioSystem::open_loopback(const std::string& endpoint_id,
                                                        const StreamFormat& format,
                                                        LoopbackHandlers handlers) {
  if (connection_->loop == nullptr) return AudioError{AudioFailure::Backend, "no sound server"};
  std::unique_ptr<PulseLoopbackStream> stream;
  std::optional<AudioError> failure;
  {
    LoopLock lock(connection_->loop);
    if (!connection_->connected()) return AudioError{AudioFailure::Backend, "no sound server"};
    const std::uint64_t mine = connection_->connection_number;
    const auto sink = connection_->sink_named(endpoint_id.c_str());
    if (!sink && !connection_->still_ready(mine))
      return AudioError{AudioFailure::Backend, "no sound server"};
    if (!sink) return AudioError{AudioFailure::StreamDeviceGone, {}};
    const auto config = stream_format_of(sink->sample);
    if (const auto* error = std::get_if<AudioError>(&config)) return *error;
    // The sink was reconfigured since it was listed; the caller lists again at its next scan.
    if (std::get<StreamFormat>(config) != format)
      return AudioError{AudioFailure::ConfigNotSupported, {}};
    stream = std::make_unique<PulseLoopbackStream>(connection_, std::move(handlers), sink->index);
    failure = stream->connect(*sink);
  }
  // A stream that did not open is released here, outside the lock its destructor takes.
  if (failure) return *failure;
  return std::unique_ptr<LoopbackStream>(std::move(stream));
}

std::unique_ptr<DeviceWatch> PulseAudioSystem::watch_devices(std::function<void()> changed) {
  if (connection_->loop == nullptr) return nullptr;
  LoopLock lock(connection_->loop);
  // Connected first, so the watch is not told of the connection its own call makes. Without a
  // server it waits for the connection a later call makes.
  connection_->connected();
  const std::uint64_t number = connection_->next_watch++;
  connection_->watchers.emplace(number, std::move(changed));
  return std::make_unique<PulseDeviceWatch>(connection_, number);
}

// ---------------------------------------------------------------------------------------------
// One program's sound: a recording of each of its playback streams alone, on the monitor of the
// sink it plays into (pa_stream_set_monitor_stream), so nothing else that sink plays is in it.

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

struct InputFacts {
  std::uint32_t index = 0;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::uint32_t client = PA_INVALID_INDEX;
  std::uint32_t owner_module = PA_INVALID_INDEX;
  std::map<std::string, std::string> properties;
};

using Properties = std::map<std::string, std::string>;

std::string property(const Properties& p, const char* key) {
  const auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

std::uint32_t pid_property(const Properties& p) {
  const std::string text = property(p, "application.process.id");
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return pid;
}

}  // namespace

bool plays_for(const std::map<std::string, std::string>& p, const SoundProgram& program,
               const std::string& proc_root) {
  for (const char* key : {"pipewire.access.portal.app_id", "application.id"}) {
    const std::string id = property(p, key);
    if (!id.empty() && std::find(program.app_ids.begin(), program.app_ids.end(), id) !=
                           program.app_ids.end())
      return true;
  }
  const std::uint32_t pid = pid_property(p);
  if (pid == 0) return false;
  for (std::size_t i = 0; i < program.roots.size(); ++i) {
    const std::uint64_t start = i < program.root_starts.size() ? program.root_starts[i] : 0;
    // A root whose pid another process took since is no ancestor of anything of the program.
    if (descends_from(pid, program.roots[i], proc_root) &&
        root_runs(program.roots[i], start, proc_root))
      return true;
  }
  return false;
}

std::optional<ProgramSound> PulseAudioSystem::program_sound(const SoundProgram& program) {
  // A server that is away or slow now says nothing of whether one program can be captured
  // alone: the capture asks again rather than take every device.
  ProgramSound unanswered;
  unanswered.unanswered = true;
  if (connection_->loop == nullptr) return unanswered;
  std::vector<InputFacts> inputs;
  std::map<std::uint32_t, Properties> clients;
  std::vector<SinkFacts> sinks;
  {
    LoopLock lock(connection_->loop);
    auto& c = *connection_;
    if (!c.connected()) return unanswered;
    if (!c.finish(pa_context_get_sink_input_info_list(
            c.context,
            [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
              if (eol != 0 || info == nullptr) return;
              static_cast<std::vector<InputFacts>*>(data)->push_back(
                  {info->index, info->sink, info->client, info->owner_module,
                   properties_of(info->proplist)});
            },
            &inputs)))
      return unanswered;
    if (!c.finish(pa_context_get_client_info_list(
            c.context,
            [](pa_context*, const pa_client_info* info, int eol, void* data) {
              if (eol == 0 && info != nullptr)
                (*static_cast<std::map<std::uint32_t, Properties>*>(data))[info->index] =
                    properties_of(info->proplist);
            },
            &clients)))
      return unanswered;
    sinks = c.sinks();
  }
  ProgramSound sound;
  // A sink with no recording renders its whole latency ahead (two seconds for some): what a
  // program's new stream plays first would be rendered before its recording starts. A recording
  // of the sink's monitor at our fragment (corked while the sink is idle) keeps it to that.
  for (const SinkFacts& sink : sinks)
    if (sink.description)
      sound.pacing.push_back({sink.name, sink.description, stream_format_of(sink.sample)});
  for (const auto& [index, properties] : clients) {
    if (plays_for(properties, program)) sound.running = true;
  }
  // A process of the tree that runs without a connection to the server runs all the same.
  for (std::size_t i = 0; i < program.roots.size(); ++i)
    if (root_runs(program.roots[i], i < program.root_starts.size() ? program.root_starts[i] : 0))
      sound.running = true;
  for (InputFacts& input : inputs) {
    // A module's own stream (a loopback into another sink) is nobody's program.
    if (input.owner_module != PA_INVALID_INDEX && input.client == PA_INVALID_INDEX) continue;
    // The stream's own properties first; its client's fill what it does not carry itself.
    if (const auto it = clients.find(input.client); it != clients.end())
      input.properties.insert(it->second.begin(), it->second.end());
    if (!plays_for(input.properties, program)) continue;
    const auto sink = std::find_if(sinks.begin(), sinks.end(),
                                   [&](const SinkFacts& f) { return f.index == input.sink; });
    if (sink == sinks.end()) continue;  // between sinks: listed again after its move
    std::string who = property(input.properties, "application.name");
    if (who.empty()) who = property(input.properties, "application.process.binary");
    if (who.empty()) who = program.name;
    sound.running = true;
    sound.streams.push_back({std::to_string(input.index),
                             who.substr(0, 200) + " (stream " + std::to_string(input.index) + ")",
                             stream_format_of(sink->sample)});
  }
  return sound;
}

AudioSystem::OpenResult PulseAudioSystem::open_program_loopback(const SoundProgram& program,
                                                                const std::string& stream_id,
                                                                const StreamFormat& format,
                                                                LoopbackHandlers handlers) {
  if (connection_->loop == nullptr) return AudioError{AudioFailure::Backend, "no sound server"};
  std::uint32_t input = 0;
  const auto [end, error] =
      std::from_chars(stream_id.data(), stream_id.data() + stream_id.size(), input);
  if (error != std::errc() || end != stream_id.data() + stream_id.size() || stream_id.empty())
    return AudioError{AudioFailure::StreamDeviceGone, {}};
  std::unique_ptr<PulseLoopbackStream> stream;
  std::optional<AudioError> failure;
  {
    LoopLock lock(connection_->loop);
    auto& c = *connection_;
    if (!c.connected()) return AudioError{AudioFailure::Backend, "no sound server"};
    // PipeWire gives an ended stream's index to the next new one: what has this index now must
    // be the program's still, or it is someone else's sound. Asked under the same lock as the
    // capture is connected, so nothing comes between.
    std::optional<InputFacts> now;
    if (!c.finish(pa_context_get_sink_input_info(
            c.context, input,
            [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
              if (eol == 0 && info != nullptr)
                *static_cast<std::optional<InputFacts>*>(data) =
                    InputFacts{info->index, info->sink, info->client, info->owner_module,
                               properties_of(info->proplist)};
            },
            &now)) ||
        !now || now->sink == PA_INVALID_INDEX)
      return AudioError{AudioFailure::StreamDeviceGone, {}};
    if (now->owner_module != PA_INVALID_INDEX && now->client == PA_INVALID_INDEX)
      return AudioError{AudioFailure::StreamDeviceGone, {}};
    if (now->client != PA_INVALID_INDEX) {
      Properties client;
      if (!c.finish(pa_context_get_client_info(
              c.context, now->client,
              [](pa_context*, const pa_client_info* info, int eol, void* data) {
                if (eol == 0 && info != nullptr)
                  *static_cast<Properties*>(data) = properties_of(info->proplist);
              },
              &client)))
        return AudioError{AudioFailure::StreamDeviceGone, {}};
      now->properties.insert(client.begin(), client.end());
    }
    if (!plays_for(now->properties, program)) return AudioError{AudioFailure::StreamDeviceGone, {}};
    const std::uint32_t sink_index = now->sink;
    std::optional<SinkFacts> sink;
    for (SinkFacts& facts : c.sinks())
      if (facts.index == sink_index) sink = std::move(facts);
    if (!sink) return AudioError{AudioFailure::StreamDeviceGone, {}};
    const auto config = stream_format_of(sink->sample);
    if (const auto* bad = std::get_if<AudioError>(&config)) return *bad;
    // Moved to a sink of another format since it was listed: the next listing has it right.
    if (std::get<StreamFormat>(config) != format)
      return AudioError{AudioFailure::ConfigNotSupported, {}};
    stream =
        std::make_unique<PulseLoopbackStream>(connection_, std::move(handlers), sink->index, input);
    failure = stream->connect(*sink);
  }
  if (failure) return *failure;
  return std::unique_ptr<LoopbackStream>(std::move(stream));
}

}  // namespace talven::linux_platform
