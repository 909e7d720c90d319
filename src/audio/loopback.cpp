#include "audio/loopback.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>

#include "audio/program_capture.h"
#include "diag/diag.h"

namespace talven::audio {

std::string audio_error_text(const AudioError& error) {
  switch (error.kind) {
    case AudioFailure::DeviceGone:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case AudioFailure::StreamDeviceGone:
      return "the device associated with the stream is no longer available";
    case AudioFailure::ConfigNotSupported:
      return "The requested stream configuration is not supported by the device.";
    case AudioFailure::StreamTypeNotSupported:
      return "The requested stream type is not supported by the device.";
    case AudioFailure::SilentCapture:
      return "the program's capture gave only silence while the program played";
    case AudioFailure::Backend:
      break;
  }
  return "A backend-specific error has occurred: " + error.detail;
}

std::size_t write_frame_text(std::span<const std::int16_t, kBlockSamples> frame, char* out) {
  // std::to_chars straight into the buffer: ten frames a second per playing device, and a JSON
  // library would build 1,600 values first only to print them.
  char* p = out;
  char* const end = out + kMaxFrameTextBytes;
  *p++ = '[';
  for (std::size_t k = 0; k < frame.size(); ++k) {
    if (k != 0) *p++ = ',';
    p = std::to_chars(p, end, frame[k]).ptr;
  }
  *p++ = ']';
  return static_cast<std::size_t>(p - out);
}

// ---------------------------------------------------------------------------------------------

Mixer::Mixer(Clock& clock, std::shared_ptr<PageChannel> channel, std::function<void()> wake)
    : clock_(clock),
      wake_(std::move(wake)),
      channel_(std::move(channel)),
      text_(std::make_unique<char[]>(kMaxFrameTextBytes)) {}

std::size_t Mixer::add_queue() {
  std::lock_guard lock(mutex_);
  queues_.emplace_back();
  queues_.back().slot = next_slot_;
  return next_slot_++;
}

void Mixer::remove_queue(std::size_t slot) {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(queues_.begin(), queues_.end(), [&](const Queue& q) { return q.slot == slot; });
  if (it == queues_.end()) return;
  // What it still holds is mixed into the next frames; the queue goes when it is empty.
  if (it->held == 0)
    queues_.erase(it);
  else
    it->removed = true;
}

std::size_t Mixer::queue_count() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

void Mixer::push_block(std::size_t slot, std::span<const std::int16_t, kBlockSamples> block) {
  const MonoTime now = clock_.mono();
  std::optional<MonoTime> held_until;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(queues_.begin(), queues_.end(),
                                 [&](const Queue& q) { return q.slot == slot && !q.removed; });
    if (it == queues_.end()) return;
    Queue& q = *it;
    if (q.held == kQueueLimitBlocks) {  // full: the oldest block goes
      q.first = (q.first + 1) % kQueueLimitBlocks;
      --q.held;
    }
    const std::size_t at = (q.first + q.held) % kQueueLimitBlocks;
    std::copy(block.begin(), block.end(), q.blocks[at].begin());
    q.came_at[at] = now;
    ++q.held;
    q.last_block_at = now;
    held_until = send_due_frames(now);
  }
  if (held_until && wake_) wake_();
}

std::optional<MonoTime> Mixer::flush_due() {
  std::lock_guard lock(mutex_);
  return send_due_frames(clock_.mono());
}

bool Mixer::frame_due(MonoTime now, std::optional<MonoTime>& due_at) const {
  due_at.reset();
  std::optional<MonoTime> oldest;
  bool everyone_here = true;
  for (const Queue& q : queues_) {
    if (q.held > 0) {
      const MonoTime came = q.came_at[q.first];
      if (!oldest || came < *oldest) oldest = came;
    } else if (!q.removed && q.last_block_at && now - *q.last_block_at <= kPlayingFor) {
      everyone_here = false;  // a playing device whose block for this frame has not come yet
    }
  }
  if (!oldest) return false;
  if (everyone_here) return true;
  // The other devices' next blocks are expected a period after the last frame; they get the same
  // wait past that moment, so a block that is only a little late still joins its frame.
  MonoTime due = *oldest + kMixWait;
  if (last_frame_at_) due = std::max(due, *last_frame_at_ + kFramePeriod + kMixWait);
  if (now >= due) return true;
  due_at = due;
  return false;
}

std::optional<MonoTime> Mixer::send_due_frames(MonoTime now) {
  std::optional<MonoTime> due_at;
  while (frame_due(now, due_at)) send_frame(now);
  return due_at;
}

void Mixer::send_frame(MonoTime now) {
  sums_.fill(0);
  for (Queue& q : queues_) {
    if (q.held == 0) continue;
    const auto& block = q.blocks[q.first];
    std::transform(block.begin(), block.end(), sums_.begin(), sums_.begin(),
                   [](std::int16_t sample, std::int32_t sum) { return sum + sample; });
    q.first = (q.first + 1) % kQueueLimitBlocks;
    --q.held;
  }
  std::erase_if(queues_, [](const Queue& q) { return q.removed && q.held == 0; });
  last_frame_at_ = now;
  for (std::size_t k = 0; k < kBlockSamples; ++k)
    frame_[k] = static_cast<std::int16_t>(std::clamp(sums_[k], -32768, 32767));
  const std::size_t length = write_frame_text(frame_, text_.get());
  if (channel_) channel_->send(std::string_view(text_.get(), length));  // a page gone: ignored
}

// ---------------------------------------------------------------------------------------------

DeviceStream::DeviceStream(std::string name, std::shared_ptr<Mixer> mixer, std::size_t slot,
                           unsigned sample_rate, unsigned channels)
    : name_(std::move(name)),
      mixer_(std::move(mixer)),
      slot_(slot),
      channels_(std::max(channels, 1U)),
      converter_(std::make_unique<RateConverter>(sample_rate, kOutputRate)) {}

namespace {
inline float to_float(float s) { return s; }
inline float to_float(std::int16_t s) { return static_cast<float>(s) * kI16ToFloat; }
// A broken driver can deliver NaN or infinity, which a filter would spread over every output it
// reaches: call it silence before it gets there. A huge finite value (1e36) would overflow inside
// the filter and come out as NaN, there and in the packets after it: anything beyond full scale
// is clipped to it here, as the track would clip it anyway.
inline float finite_or_silence(float v) {
  return std::isfinite(v) ? std::clamp(v, -1.0F, 1.0F) : 0.0F;
}
}  // namespace

template <unsigned kFixedChannels, class T>
void DeviceStream::consume(std::span<const T> interleaved) {
  const unsigned channels = kFixedChannels != 0 ? kFixedChannels : channels_;
  const auto divisor = static_cast<float>(channels);
  const std::size_t size = interleaved.size();
  const std::size_t whole = size - size % channels;
  mono_.resize(whole / channels + (whole < size ? 1 : 0));
  float* out = mono_.data();
  std::size_t i = 0;
  for (; i < whole; i += channels) {
    float sum = 0.0F;
    for (unsigned c = 0; c < channels; ++c) sum += to_float(interleaved[i + c]);
    // Halving is exact, so stereo multiplies; other counts divide as the mean says.
    *out++ = finite_or_silence(kFixedChannels == 2 ? sum * 0.5F : sum / divisor);
  }
  if (i < size) {  // a short last frame still divides by the full channel count
    float sum = 0.0F;
    for (; i < size; ++i) sum += to_float(interleaved[i]);
    *out = finite_or_silence(sum / divisor);
  }
  if (starting_ && !mono_.empty()) {
    // A sound begins: its first block starts with as much silence as the converter holds back,
    // so that every block of it is complete as soon as its share of the input is in, as it
    // would be without a converter, rather than wait for the next packet.
    starting_ = false;
    append_silence(converter_->lead());
  }
  append(converter_->convert(mono_));
}

template <class T>
void DeviceStream::consume_any(std::span<const T> interleaved) {
  switch (channels_) {
    case 1:
      return consume<1>(interleaved);
    case 2:
      return consume<2>(interleaved);
    default:
      return consume<0>(interleaved);
  }
}

void DeviceStream::on_f32(std::span<const float> interleaved) { consume_any(interleaved); }
void DeviceStream::on_i16(std::span<const std::int16_t> interleaved) { consume_any(interleaved); }

void DeviceStream::reformat(unsigned sample_rate, unsigned channels) {
  append(converter_->drain());
  converter_ = std::make_unique<RateConverter>(sample_rate, kOutputRate);
  channels_ = std::max(channels, 1U);
}

void DeviceStream::flush() {
  append(converter_->drain());
  starting_ = true;
  if (filled_ == 0) return;
  std::fill(block_.begin() + static_cast<std::ptrdiff_t>(filled_), block_.end(), 0);
  filled_ = kBlockSamples;
  hand_over_block();
}

void DeviceStream::append_silence(std::size_t count) {
  while (count > 0) {
    const std::size_t n = std::min(count, kBlockSamples - filled_);
    std::fill_n(block_.begin() + static_cast<std::ptrdiff_t>(filled_), n, 0);
    filled_ += n;
    count -= n;
    if (filled_ == kBlockSamples) hand_over_block();
  }
}

void DeviceStream::append(std::span<const float> converted) {
  for (float v : converted) {
    // The filter's overshoot of a full-scale input is clamped like any loud sample. Nothing
    // that is not a number may reach the conversion to 16 bits, whose result it leaves undefined.
    if (!std::isfinite(v)) v = 0.0F;
    v = std::clamp(v, -1.0F, 1.0F) * kFloatToI16;
    v = std::clamp(v, -32768.0F, 32767.0F);
    block_[filled_++] = static_cast<std::int16_t>(v);  // truncation toward zero
    if (filled_ == kBlockSamples) hand_over_block();
  }
}

void DeviceStream::hand_over_block() {
  if (!heard_) {
    double squares = 0.0;
    for (const std::int16_t s : block_) squares += static_cast<double>(s) * s;
    if (std::sqrt(squares / static_cast<double>(kBlockSamples)) > kHeardRms) {
      heard_ = true;
      diag::log("call audio heard on " + name_);
    }
  }
  mixer_->push_block(slot_, block_);
  // The same storage serves the next block: the mixer has copied this one into its queue.
  filled_ = 0;
}

// ---------------------------------------------------------------------------------------------

namespace {

LoopbackHandlers handlers_for(std::shared_ptr<DeviceStream> device, SampleFormat format,
                              std::shared_ptr<FailedDevices> failed) {
  LoopbackHandlers handlers;
  if (format == SampleFormat::F32) {
    handlers.on_data = [device](const Samples& samples) {
      if (const auto* f = std::get_if<std::span<const float>>(&samples)) device->on_f32(*f);
    };
  } else {
    handlers.on_data = [device](const Samples& samples) {
      if (const auto* s = std::get_if<std::span<const std::int16_t>>(&samples)) device->on_i16(*s);
    };
  }
  handlers.on_idle = [device] { device->flush(); };
  handlers.on_format = [device](const StreamFormat& now) {
    device->reformat(now.sample_rate, now.channels);
  };
  handlers.on_error = [name = device->name(), failed](const AudioError& error) {
    // Standard error, not the log: one write for the whole line so lines of two failing
    // streams do not interleave.
    const std::string line = "loopback " + name + ": " + audio_error_text(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    {
      std::lock_guard lock(failed->mutex);
      failed->names.insert(name);
      if (error.kind == AudioFailure::SilentCapture) failed->silent.insert(name);
    }
    if (failed->wake) failed->wake();
  };
  return handlers;
}

}  // namespace

LoopbackHandlers stream_handlers(std::shared_ptr<DeviceStream> device, SampleFormat format,
                                 std::shared_ptr<FailedDevices> failed) {
  return handlers_for(std::move(device), format, std::move(failed));
}

std::optional<std::string> refresh_streams(AudioSystem& audio, Streams& streams,
                                           const std::shared_ptr<FailedDevices>& failed,
                                           const std::shared_ptr<Mixer>& mixer,
                                           const std::string& default_device_name) {
  std::set<std::string> gone;
  {
    std::lock_guard lock(failed->mutex);
    gone.swap(failed->names);
  }
  // Closing waits for a handler call in progress; no lock of ours is held here.
  std::erase_if(streams, [&](const OpenStream& s) {
    if (gone.count(s.name) == 0) return false;
    mixer->remove_queue(s.slot);
    return true;
  });

  std::optional<std::string> last_failure;
  for (auto& endpoint : audio.render_endpoints()) {
    if (!endpoint.name) continue;
    const std::string& name = *endpoint.name;
    if (std::any_of(streams.begin(), streams.end(),
                    [&](const OpenStream& s) { return s.name == name; }))
      continue;
    if (const auto* error = std::get_if<AudioError>(&endpoint.config)) {
      last_failure = name + ": " + audio_error_text(*error);
      continue;
    }
    const auto& format = std::get<StreamFormat>(endpoint.config);
    if (format.format != SampleFormat::F32 && format.format != SampleFormat::I16) {
      last_failure = name + ": unsupported sample format " + std::string(short_name(format.format));
      continue;
    }
    // The queue comes first: a stream may deliver before opening has returned.
    const std::size_t slot = mixer->add_queue();
    auto device =
        std::make_shared<DeviceStream>(name, mixer, slot, format.sample_rate, format.channels);
    auto opened = audio.open_loopback(endpoint.id, format,
                                      handlers_for(std::move(device), format.format, failed));
    if (auto* error = std::get_if<AudioError>(&opened)) {
      mixer->remove_queue(slot);  // otherwise every scan that retries it would add another
      last_failure = name + ": " + audio_error_text(*error);
      continue;
    }
    diag::log("call audio device: " + name + (name == default_device_name ? " (default)" : ""));
    streams.push_back({name, slot, std::move(std::get<std::unique_ptr<LoopbackStream>>(opened))});
  }
  return last_failure;
}

namespace {

// Wakes the capture thread from its wait on the clock: for a frame held back for a late device,
// for a device change, or for a failed stream. A wake that comes while the thread is busy is kept
// for its next wait.
class Wakeup {
 public:
  void wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    if (waiting_ != nullptr) waiting_->request_stop();
  }
  // Sleeps on `clock` for `duration` or until woken; false once `stop` is requested.
  bool sleep(Clock& clock, std::chrono::milliseconds duration, const std::stop_token& stop) {
    std::stop_source interrupt;
    {
      std::lock_guard lock(mutex_);
      if (std::exchange(woken_, false)) return !stop.stop_requested();
      waiting_ = &interrupt;
    }
    {
      std::stop_callback on_stop(stop, [&] { interrupt.request_stop(); });
      clock.sleep_for(duration, interrupt.get_token());
    }
    std::lock_guard lock(mutex_);
    waiting_ = nullptr;
    woken_ = false;
    return !stop.stop_requested();
  }

 private:
  std::mutex mutex_;
  bool woken_ = false;
  std::stop_source* waiting_ = nullptr;
};

}  // namespace

void run_capture(Clock& clock, AudioSystem& audio, std::promise<StartReport> start_report,
                 std::stop_token stop, std::shared_ptr<PageChannel> channel,
                 std::shared_ptr<ProgramTarget> target) {
  // Shared with the handlers and the device watch, which may outlive this frame by a call.
  const auto wakeup = std::make_shared<Wakeup>();
  const auto devices_changed = std::make_shared<std::atomic<bool>>(false);
  auto mixer = std::make_shared<Mixer>(clock, std::move(channel), [wakeup] { wakeup->wake(); });
  const auto failed = std::make_shared<FailedDevices>();
  failed->wake = [wakeup, devices_changed] {
    devices_changed->store(true);
    wakeup->wake();
  };
  // Watched before the first scan, so a device that comes during it is not missed.
  const auto watch = audio.watch_devices(failed->wake);
  const std::string default_device_name = audio.default_render_name().value_or("");
  Streams streams;
  CaptureScope scope(std::move(target), failed->wake);
  const auto failure = scope.refresh(audio, streams, failed, mixer, default_device_name);
  if (streams.empty() && !scope.program_known()) {
    start_report.set_value(failure.value_or(std::string(kNoOutputDevice)));
    return;
  }
  start_report.set_value(std::nullopt);
  MonoTime next_scan = clock.mono() + kRescanPeriod;
  for (;;) {
    MonoTime wake_at = next_scan;
    if (const auto due = mixer->flush_due()) wake_at = std::min(wake_at, *due);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - clock.mono());
    if (wait.count() > 0 && !wakeup->sleep(clock, wait, stop)) break;
    if (stop.stop_requested()) break;
    if (devices_changed->exchange(false) || clock.mono() >= next_scan) {
      scope.refresh(audio, streams, failed, mixer, default_device_name);
      next_scan = clock.mono() + kRescanPeriod;
    }
  }
  // Each stream's destructor waits for its handler, so nothing touches the mixer or `failed`
  // after this; the page channel goes with the last share of the mixer.
  streams.clear();
}

}  // namespace talven::audio
