// The call-audio path of one device: 48 kHz stereo float packets in, 16 kHz frames out as JSON
// text, against two well-known resamplers doing only the rate change (no frames, no text).
// "x_realtime" is seconds of audio processed per second of processor time.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <span>
#include <string_view>
#include <vector>

#include "audio/loopback.h"
#include "platform/clock.h"

namespace {

constexpr std::size_t kInRate = 48000;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kPacketFrames = 480;      // 10 ms, a usual server fragment
constexpr std::size_t kIterationFrames = 4800;  // 100 ms: one output frame per iteration
constexpr double kIterationSeconds = 0.1;

// One second of a 440 Hz tone, louder on the left: the input cycles through it.
const std::vector<float>& tone() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(kInRate * kChannels);
    for (std::size_t i = 0; i < kInRate; ++i) {
      const auto v = static_cast<float>(
          std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kInRate));
      s[i * 2] = 0.6F * v;
      s[i * 2 + 1] = 0.3F * v;
    }
    return s;
  }();
  return samples;
}

std::span<const float> chunk(std::size_t iteration) {
  const std::size_t per = kIterationFrames * kChannels;
  return std::span<const float>(tone()).subspan((iteration % 10) * per, per);
}

void set_realtime(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kIterationSeconds, benchmark::Counter::kIsRate);
}

class CountingChannel final : public talven::PageChannel {
 public:
  bool send(std::string_view json_text) override {
    bytes += json_text.size();
    ++frames;
    return true;
  }
  std::size_t bytes = 0;
  std::size_t frames = 0;
};

// One device's whole path at its own rate: 48 kHz stereo (the usual mix format) and 8 kHz mono
// (a Bluetooth headset in its call profile, converted up). Arg: the rate. bench/resample_quality
// sets the conversion's quality and speed beside the alternatives.
void BM_AudioPath(benchmark::State& state) {
  const auto rate = static_cast<std::size_t>(state.range(0));
  const std::size_t channels = rate == kInRate ? kChannels : 1;
  const std::size_t iteration_frames = rate / 10;  // 100 ms of input
  const std::size_t packet_frames = rate / 100;    // 10 ms packets
  std::vector<float> input;
  if (channels == kChannels) {
    input.assign(tone().begin(), tone().end());
  } else {
    input.resize(rate);
    for (std::size_t i = 0; i < rate; ++i)
      input[i] =
          0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 *
                                             static_cast<double>(i) / static_cast<double>(rate)));
  }
  auto channel = std::make_shared<CountingChannel>();
  auto mixer = std::make_shared<talven::audio::Mixer>(talven::system_clock(), channel);
  talven::audio::DeviceStream device("Speakers", mixer, mixer->add_queue(),
                                     static_cast<unsigned>(rate), static_cast<unsigned>(channels));
  const std::size_t per = iteration_frames * channels;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto in = std::span<const float>(input).subspan((n++ % 10) * per, per);
    for (std::size_t p = 0; p < in.size(); p += packet_frames * channels)
      device.on_f32(in.subspan(p, packet_frames * channels));
  }
  set_realtime(state);
  state.counters["frames"] = static_cast<double>(channel->frames);
  if (channel->frames != 0)
    state.counters["bytes_per_frame"] = static_cast<double>(channel->bytes / channel->frames);
}
BENCHMARK(BM_AudioPath)->Arg(48000)->Arg(8000);

// The parts of one 100 ms frame's cost: the text alone, and the mixer with the text.
void BM_FrameText(benchmark::State& state) {
  std::array<std::int16_t, talven::audio::kBlockSamples> frame{};
  for (std::size_t k = 0; k < frame.size(); ++k)
    frame[k] = static_cast<std::int16_t>(20000.0 * std::sin(static_cast<double>(k) * 0.17));
  std::vector<char> out(talven::audio::kMaxFrameTextBytes);
  for (auto _ : state) benchmark::DoNotOptimize(talven::audio::write_frame_text(frame, out.data()));
}
BENCHMARK(BM_FrameText);

// The mixer alone with 1, 2 and 4 devices playing: each iteration every device hands over its
// block for the same 100 ms, and one frame (the sum, as text) goes out. Arg: devices.
void BM_MixDevices(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  auto channel = std::make_shared<CountingChannel>();
  auto mixer = std::make_shared<talven::audio::Mixer>(talven::system_clock(), channel);
  std::vector<std::size_t> slots;
  for (std::size_t d = 0; d < devices; ++d) slots.push_back(mixer->add_queue());
  std::array<std::int16_t, talven::audio::kBlockSamples> block{};
  for (std::size_t k = 0; k < block.size(); ++k)
    block[k] = static_cast<std::int16_t>(8000.0 * std::sin(static_cast<double>(k) * 0.17));
  for (auto _ : state)
    for (const std::size_t slot : slots) mixer->push_block(slot, block);
  set_realtime(state);
  state.counters["frames_per_iteration"] =
      static_cast<double>(channel->frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MixDevices)->Arg(1)->Arg(2)->Arg(4);

// With channels 1 the stereo input is first mixed down by hand (its cost counted), so the
// resampler does half the work; with 2 it resamples the stereo input as delivered.
std::span<const float> resampler_input(std::span<const float> stereo, std::size_t channels,
                                       std::vector<float>& mono) {
  if (channels == 2) return stereo;
  mono.resize(stereo.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i)
    mono[i] = 0.5F * (stereo[2 * i] + stereo[2 * i + 1]);
  return mono;
}

// Args: Speex quality (0 fastest, 3 the library's VoIP setting), channels.
void BM_Speex48To16(benchmark::State& state) {
  const auto quality = static_cast<int>(state.range(0));
  const auto channels = static_cast<std::size_t>(state.range(1));
  int err = 0;
  std::unique_ptr<SpeexResamplerState, decltype(&speex_resampler_destroy)> resampler(
      speex_resampler_init(static_cast<spx_uint32_t>(channels), kInRate, 16000, quality, &err),
      &speex_resampler_destroy);
  if (!resampler || err != RESAMPLER_ERR_SUCCESS) {
    state.SkipWithError("speex_resampler_init failed");
    return;
  }
  std::vector<float> mono, out(kIterationFrames * channels);
  std::size_t n = 0;
  for (auto _ : state) {
    const auto in = resampler_input(chunk(n++), channels, mono);
    for (std::size_t p = 0; p < in.size(); p += kPacketFrames * channels) {
      spx_uint32_t in_len = kPacketFrames;
      auto out_len = static_cast<spx_uint32_t>(out.size() / channels);
      speex_resampler_process_interleaved_float(resampler.get(), in.data() + p, &in_len, out.data(),
                                                &out_len);
      benchmark::DoNotOptimize(out.data());
    }
  }
  set_realtime(state);
}
BENCHMARK(BM_Speex48To16)->Args({0, 2})->Args({3, 2})->Args({0, 1})->Args({3, 1});

// Args: libsamplerate converter (SRC_LINEAR, its cheapest; SRC_SINC_FASTEST), channels.
void BM_Samplerate48To16(benchmark::State& state) {
  const auto converter = static_cast<int>(state.range(0));
  const auto channels = static_cast<std::size_t>(state.range(1));
  int err = 0;
  std::unique_ptr<SRC_STATE, decltype(&src_delete)> resampler(
      src_new(converter, static_cast<int>(channels), &err), &src_delete);
  if (!resampler || err != 0) {
    state.SkipWithError("src_new failed");
    return;
  }
  std::vector<float> mono, out(kIterationFrames * channels);
  std::size_t n = 0;
  for (auto _ : state) {
    const auto in = resampler_input(chunk(n++), channels, mono);
    for (std::size_t p = 0; p < in.size(); p += kPacketFrames * channels) {
      SRC_DATA data{};
      data.data_in = in.data() + p;
      data.input_frames = kPacketFrames;
      data.data_out = out.data();
      data.output_frames = static_cast<long>(out.size() / channels);
      data.src_ratio = 16000.0 / kInRate;
      src_process(resampler.get(), &data);
      benchmark::DoNotOptimize(out.data());
    }
  }
  set_realtime(state);
}
BENCHMARK(BM_Samplerate48To16)
    ->Args({SRC_LINEAR, 2})
    ->Args({SRC_SINC_FASTEST, 2})
    ->Args({SRC_LINEAR, 1})
    ->Args({SRC_SINC_FASTEST, 1});

}  // namespace
