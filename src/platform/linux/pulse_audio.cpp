#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <utility>

namespace talven::linux_platform {

namespace {

// Small fragments keep the delay from the speaker to the handler low; the server then wakes us
// about a hundred times a second per stream, which costs little.
constexpr pa_usec_t kFragment_us = 10'000;
// What the server holds for us at most. The handler drains the stream all the time, so this only
// matters when the main loop stalls: older sound is dropped rather than delivered late.
constexpr pa_usec_t kMaxBuffered_us = 200'000;
constexpr std::uint32_t kServerDefault = std::numeric_limits<std::uint32_t>::max();

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// The sample formats that map onto ours; the rest (big-endian on this machine, 24-bit, A-law,
// mu-law) cannot be handed over as one of the typed spans.
std::variant<StreamFormat, AudioError> stream_format_of(const pa_sample_spec& sample) {
  SampleFormat format = SampleFormat::F32;
  switch (sample.format) {
    case PA_SAMPLE_U8:
      format = SampleFormat::U8;
      break;
    case PA_SAMPLE_S16NE:
      format = SampleFormat::I16;
      break;
    case PA_SAMPLE_S32NE:
      format = SampleFormat::I32;
      break;
    case PA_SAMPLE_FLOAT32NE:
      format = SampleFormat::F32;
      break;
    default:
      return AudioError{AudioFailure::StreamTypeNotSupported, {}};
  }
  return StreamFormat{sample.channels, sample.rate, format};
}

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
// Everything but `loop` and `reply_limit` is guarded by the main-loop lock.
struct PulseAudioSystem::Connection {
  explicit Connection(std::chrono::milliseconds limit) : reply_limit(limit) {
    loop = pa_threaded_mainloop_new();
    if (loop == nullptr) return;
    pa_threaded_mainloop_set_name(loop, "pulse-loop");
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
    }
  }
  ~Connection() {
    if (loop == nullptr) return;
    {
      LoopLock lock(loop);
      drop_context();
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop = nullptr;
  const std::chrono::milliseconds reply_limit;
  pa_context* context = nullptr;
  struct PlaybackStream {
    std::uint32_t sink = 0;
    bool corked = false;
  };
  // The server's playback streams (sink inputs) by index, kept current by a subscription.
  std::map<std::uint32_t, PlaybackStream> playback;

  bool sink_playing(std::uint32_t sink) const {
    return std::any_of(playback.begin(), playback.end(),
                       [&](const auto& entry) { return entry.second.sink == sink && !entry.second.corked; });
  }

  void drop_context() {
    if (context == nullptr) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
    playback.clear();
  }

  // Waits with the loop locked until `done` holds or the reply limit has passed; whether it holds.
  bool wait_until(const std::function<bool()>& done) {
    if (done()) return true;
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool rang = false;
    } alarm{loop};
    const auto limit_us = static_cast<pa_usec_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(reply_limit).count());
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + limit_us,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
          auto* a = static_cast<Alarm*>(data);
          a->rang = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    if (timer == nullptr) return done();
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop);
    pa_threaded_mainloop_get_api(loop)->time_free(timer);
    return done();
  }

  // Loop locked. A ready connection, made now if there is none or the last one broke.
  bool connected() {
    if (loop == nullptr) return false;
    if (context != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) drop_context();
    if (context == nullptr) {
      context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Talven");
      if (context == nullptr) return false;
      pa_context_set_state_callback(context, &Connection::on_context_state, this);
      pa_context_set_subscribe_callback(context, &Connection::on_event, this);
      // No autospawn: a server that is not there is simply not there; the next call tries again.
      if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        drop_context();
        return false;
      }
    }
    pa_context* const mine = context;
    const bool settled = wait_until([&] {
      // Another caller may have given up on this connection while we waited.
      if (context != mine) return true;
      const auto state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (context != mine) return false;
    if (!settled || pa_context_get_state(context) != PA_CONTEXT_READY) {
      drop_context();
      return false;
    }
    return true;
  }

  // Loop locked. Waits for `op` and releases it; whether it completed.
  bool finish(pa_operation* op) {
    if (op == nullptr) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* data) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0); },
        loop);
    if (!wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; })) {
      // Cancelling also guarantees that the callback, which points into our frame, never runs.
      pa_operation_cancel(op);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  std::vector<SinkFacts> sinks() {
    std::vector<SinkFacts> out;
    auto* op = pa_context_get_sink_info_list(
        context,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          if (eol == 0 && info != nullptr) static_cast<std::vector<SinkFacts>*>(data)->push_back(facts_of(*info));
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
          if (eol == 0 && info != nullptr) *static_cast<std::optional<SinkFacts>*>(data) = facts_of(*info);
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

  static void on_context_state(pa_context* c, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (pa_context_get_state(c) == PA_CONTEXT_READY) {
      // Sent before any caller's request, so the list of playback streams is known by the time
      // the reply to that request arrives.
      const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT);
      if (auto* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
      if (auto* op = pa_context_get_sink_input_info_list(c, &Connection::on_playback, self))
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                       void* data) {
    auto* self = static_cast<Connection*>(data);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->playback.erase(index);
      return;
    }
    // New or changed (corked, moved to another sink): read it again. Replies come in the order
    // of the server's events, so a removal that follows is never overtaken.
    if (auto* op = pa_context_get_sink_input_info(c, index, &Connection::on_playback, self))
      pa_operation_unref(op);
  }

  static void on_playback(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    static_cast<Connection*>(data)->playback[info->index] = {info->sink, info->corked != 0};
  }
};

namespace {

class PulseLoopbackStream final : public LoopbackStream {
 public:
  PulseLoopbackStream(std::shared_ptr<PulseAudioSystem::Connection> connection,
                      LoopbackHandlers handlers, std::uint32_t sink, SampleFormat format)
      : connection_(std::move(connection)),
        handlers_(std::move(handlers)),
        sink_(sink),
        format_(format),
        sample_bytes_(sample_bytes(format)) {}

  ~PulseLoopbackStream() override {
    // Taking the loop lock waits for a handler that is running: handlers run with it held.
    LoopLock lock(connection_->loop);
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  PulseLoopbackStream(const PulseLoopbackStream&) = delete;
  PulseLoopbackStream& operator=(const PulseLoopbackStream&) = delete;

  // Loop locked. Records the sink's monitor in the sink's own sample format, rate, channels and channel map.
  std::optional<AudioError> connect(const SinkFacts& sink) {
    auto& c = *connection_;
    stream_ = pa_stream_new(c.context, "Call audio", &sink.sample, &sink.channel_map);
    if (stream_ == nullptr) return backend_error();
    pa_stream_set_state_callback(stream_, &PulseLoopbackStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseLoopbackStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kMaxBuffered_us, &sink.sample));
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment_us, &sink.sample));
    attr.tlength = attr.prebuf = attr.minreq = kServerDefault;
    // Without DONT_MOVE the server would move us to another source when the sink goes away,
    // and we would record the wrong device instead of failing.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, sink.monitor.c_str(), &attr, flags) < 0) return backend_error();
    const bool settled = c.wait_until([&] {
      const auto state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return AudioError{AudioFailure::Backend, "the sound server did not answer in time"};
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (pa_context_errno(c.context) == PA_ERR_NOENTITY) return AudioError{AudioFailure::StreamDeviceGone, {}};
      return backend_error();
    }
    ready_ = true;
    return std::nullopt;
  }

 private:
  AudioError backend_error() const {
    pa_context* context = stream_ != nullptr ? pa_stream_get_context(stream_) : connection_->context;
    const int code = context != nullptr ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
    return AudioError{AudioFailure::Backend, pa_strerror(code)};
  }

  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseLoopbackStream*>(data);
    pa_threaded_mainloop_signal(self->connection_->loop, 0);
    // Failures while opening are the opener's to report; afterwards the stream ends only when its
    // source went away (sink unloaded, device unplugged) or the server did.
    if (!self->ready_ || self->failed_ || PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return;
    self->failed_ = true;
    if (self->handlers_.on_error) self->handlers_.on_error(AudioError{AudioFailure::DeviceGone, {}});
  }

  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<PulseLoopbackStream*>(data);
    const void* bytes = nullptr;
    std::size_t length = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &length) < 0 || length == 0) return;
      // A null pointer is a hole (the server had nothing); it has no samples to give.
      if (bytes != nullptr && !self->failed_ && self->connection_->sink_playing(self->sink_)) {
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
    const bool aligned = reinterpret_cast<std::uintptr_t>(bytes) % sample_bytes_ == 0;
    if (carry_.empty() && aligned && length % sample_bytes_ == 0) {
      handlers_.on_data(samples_of(format_, bytes, length / sample_bytes_));
      return;
    }
    const auto* first = static_cast<const std::byte*>(bytes);
    carry_.insert(carry_.end(), first, first + length);
    const std::size_t whole = carry_.size() / sample_bytes_ * sample_bytes_;
    if (whole == 0) return;
    aligned_.resize((whole + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    std::memcpy(aligned_.data(), carry_.data(), whole);
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(whole));
    handlers_.on_data(samples_of(format_, aligned_.data(), whole / sample_bytes_));
  }

  std::shared_ptr<PulseAudioSystem::Connection> connection_;
  LoopbackHandlers handlers_;
  const std::uint32_t sink_;
  const SampleFormat format_;
  const std::size_t sample_bytes_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool failed_ = false;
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
    endpoints.push_back({std::move(sink.name), std::move(sink.description), stream_format_of(sink.sample)});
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
    const auto sink = connection_->sink_named(endpoint_id.c_str());
    if (!sink) return AudioError{AudioFailure::StreamDeviceGone, {}};
    const auto config = stream_format_of(sink->sample);
    if (const auto* error = std::get_if<AudioError>(&config)) return *error;
    // The sink was reconfigured since it was listed; the caller lists again at its next scan.
    if (std::get<StreamFormat>(config) != format) return AudioError{AudioFailure::ConfigNotSupported, {}};
    stream = std::make_unique<PulseLoopbackStream>(connection_, std::move(handlers), sink->index, format.format);
    failure = stream->connect(*sink);
  }
  // A stream that did not open is released here, outside the lock its destructor takes.
  if (failure) return *failure;
  return std::unique_ptr<LoopbackStream>(std::move(stream));
}

}  // namespace talven::linux_platform
