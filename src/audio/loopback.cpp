#include "audio/loopback.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>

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

Mixer::Mixer(std::shared_ptr<PageChannel> channel)
    : channel_(std::move(channel)), text_(std::make_unique<char[]>(kMaxFrameTextBytes)) {}

std::size_t Mixer::add_queue() {
  std::lock_guard lock(mutex_);
  queues_.emplace_back();
  return queues_.size() - 1;
}

std::size_t Mixer::queue_count() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

void Mixer::push_block(std::size_t slot, std::span<const std::int16_t, kBlockSamples> block) {
  std::lock_guard lock(mutex_);
  if (slot >= queues_.size()) return;
  auto& queue = queues_[slot];
  queue.insert(queue.end(), block.begin(), block.end());
  if (queue.size() > kQueueLimitSamples)
    queue.erase(queue.begin(),
                queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - kQueueLimitSamples));
  const auto has_block = [](const std::deque<std::int16_t>& q) {
    return q.size() >= kBlockSamples;
  };
  while (std::any_of(queues_.begin(), queues_.end(), has_block)) send_frame();
}

void Mixer::send_frame() {
  sums_.fill(0);
  for (auto& queue : queues_) {
    const auto take = static_cast<std::ptrdiff_t>(std::min(queue.size(), kBlockSamples));
    const auto first = queue.begin();
    std::transform(first, first + take, sums_.begin(), sums_.begin(),
                   [](std::int16_t sample, std::int32_t sum) { return sum + sample; });
    queue.erase(first, first + take);
  }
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
      ratio_(static_cast<double>(sample_rate) / static_cast<double>(kOutputRate)),
      channels_(std::max(channels, 1U)) {}

namespace {
// One input sample into the box filter: true with the output's mean in `out` when the phase
// says an output sample is due.
inline bool decimate(DecimatorState& s, double ratio, float x, float& out) {
  s.sum += x;
  ++s.count;
  s.phase += 1.0;
  if (s.phase < ratio) return false;
  s.phase -= ratio;
  out = s.sum / static_cast<float>(s.count);
  s.sum = 0.0F;
  s.count = 0;
  return true;
}

inline float to_float(float s) { return s; }
inline float to_float(std::int16_t s) { return static_cast<float>(s) * kI16ToFloat; }
}  // namespace

template <unsigned kFixedChannels, class T>
void DeviceStream::consume(std::span<const T> interleaved) {
  const unsigned channels = kFixedChannels != 0 ? kFixedChannels : channels_;
  const auto divisor = static_cast<float>(channels);
  // The state lives in locals for the packet so it stays in registers between samples.
  DecimatorState state = state_;
  const double ratio = ratio_;
  const auto push = [&](float mono) {
    float mean;
    if (decimate(state, ratio, mono, mean)) append(mean);
  };
  const std::size_t size = interleaved.size();
  const std::size_t whole = size - size % channels;
  std::size_t i = 0;
  for (; i < whole; i += channels) {
    float sum = 0.0F;
    for (unsigned c = 0; c < channels; ++c) sum += to_float(interleaved[i + c]);
    // Halving is exact, so stereo multiplies; other counts divide as the mean says.
    push(kFixedChannels == 2 ? sum * 0.5F : sum / divisor);
  }
  if (i < size) {  // a short last frame still divides by the full channel count
    float sum = 0.0F;
    for (; i < size; ++i) sum += to_float(interleaved[i]);
    push(sum / divisor);
  }
  state_ = state;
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

void DeviceStream::push_sample(float x) {
  float mean;
  if (decimate(state_, ratio_, x, mean)) append(mean);
}

void DeviceStream::append(float v) {
  // A broken driver can deliver NaN, and converting NaN to an integer is undefined: call it
  // silence.
  if (std::isnan(v)) v = 0.0F;
  v = std::clamp(v, -1.0F, 1.0F) * kFloatToI16;
  v = std::clamp(v, -32768.0F, 32767.0F);
  block_[filled_++] = static_cast<std::int16_t>(v);  // truncation toward zero
  if (filled_ == kBlockSamples) hand_over_block();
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
  handlers.on_error = [name = device->name(), failed](const AudioError& error) {
    // Standard error, not the log: one write for the whole line so lines of two failing
    // streams do not interleave.
    const std::string line = "loopback " + name + ": " + audio_error_text(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::lock_guard lock(failed->mutex);
    failed->names.insert(name);
  };
  return handlers;
}

}  // namespace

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
  std::erase_if(streams, [&](const OpenStream& s) { return gone.count(s.name) != 0; });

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
    const std::size_t slot = mixer->add_queue();
    if (format.format != SampleFormat::F32 && format.format != SampleFormat::I16) {
      last_failure = name + ": unsupported sample format " + std::string(short_name(format.format));
      continue;
    }
    auto device =
        std::make_shared<DeviceStream>(name, mixer, slot, format.sample_rate, format.channels);
    auto opened = audio.open_loopback(endpoint.id, format,
                                      handlers_for(std::move(device), format.format, failed));
    if (auto* error = std::get_if<AudioError>(&opened)) {
      last_failure = name + ": " + audio_error_text(*error);
      continue;
    }
    diag::log("call audio device: " + name + (name == default_device_name ? " (default)" : ""));
    streams.push_back({name, std::move(std::get<std::unique_ptr<LoopbackStream>>(opened))});
  }
  return last_failure;
}

void run_capture(Clock& clock, AudioSystem& audio, std::promise<StartReport> start_report,
                 std::stop_token stop, std::shared_ptr<PageChannel> channel) {
  auto mixer = std::make_shared<Mixer>(std::move(channel));
  const auto failed = std::make_shared<FailedDevices>();
  const std::string default_device_name = audio.default_render_name().value_or("");
  Streams streams;
  const auto failure = refresh_streams(audio, streams, failed, mixer, default_device_name);
  if (streams.empty()) {
    start_report.set_value(failure.value_or(std::string(kNoOutputDevice)));
    return;
  }
  start_report.set_value(std::nullopt);
  while (clock.sleep_for(kRescanPeriod, stop))
    refresh_streams(audio, streams, failed, mixer, default_device_name);
  // Each stream's destructor waits for its handler, so nothing touches the mixer or `failed`
  // after this; the page channel goes with the last share of the mixer.
  streams.clear();
}

}  // namespace talven::audio
