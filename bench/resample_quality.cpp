// The call audio's rate conversion side by side with the alternatives, in one run: how far a
// 10 kHz and a 12 kHz tone fold into the 16 kHz track, how loud a slow device's images are, how
// close speech stays to an ideal conversion below 6 kHz, and how fast one device's whole path
// runs. The ideal conversion is soxr at its very-high quality (double precision, 175 dB stop band).
//
//   talven_bench_resample [speech.wav]
//
// The speech is a 16-bit mono WAV file, by default espeak-ng's voice made on the spot (its
// 22,050 Hz output, brought to 48 kHz by the ideal conversion as the sound that plays).
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/loopback.h"
#include "fakes/signal_check.h"
#include "platform/clock.h"

namespace {

using talven::signal_check::band_snr_db;
using talven::signal_check::read_wav_mono;
using talven::signal_check::tone;

// The reference: soxr's very-high quality in double precision, in one go.
std::vector<float> ideal_convert(const std::vector<float>& in, unsigned from, unsigned to) {
  if (from == to) return in;
  std::vector<float> out(in.size() * to / from + 64);
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io,
               &quality, nullptr);
  out.resize(done);
  return out;
}

// A converter of mono float samples, fed packet by packet.
class Converter {
 public:
  virtual ~Converter() = default;
  virtual void process(std::span<const float> in, std::vector<float>& out) = 0;
};

// The running average of the first version: a box filter over the inputs of each output from
// faster devices, straight lines between the inputs of slower ones.
class RunningAverage final : public Converter {
 public:
  explicit RunningAverage(double ratio) : ratio_(ratio), phase_(ratio < 1.0 ? 1.0 : 0.0) {}
  void process(std::span<const float> in, std::vector<float>& out) override {
    for (const float x : in) {
      if (ratio_ < 1.0) {
        while (phase_ <= 1.0) {
          out.push_back(previous_ + (x - previous_) * static_cast<float>(phase_));
          phase_ += ratio_;
        }
        phase_ -= 1.0;
        previous_ = x;
        continue;
      }
      sum_ += x;
      ++count_;
      phase_ += 1.0;
      if (phase_ < ratio_) continue;
      phase_ -= ratio_;
      out.push_back(sum_ / static_cast<float>(count_));
      sum_ = 0.0F;
      count_ = 0;
    }
  }

 private:
  double ratio_;
  double phase_;
  float sum_ = 0.0F;
  std::uint32_t count_ = 0;
  float previous_ = 0.0F;
};

class Speex final : public Converter {
 public:
  Speex(unsigned rate, int quality) {
    int err = 0;
    state_ = speex_resampler_init(1, rate, talven::audio::kOutputRate, quality, &err);
    speex_resampler_skip_zeros(state_);
  }
  ~Speex() override { speex_resampler_destroy(state_); }
  void process(std::span<const float> in, std::vector<float>& out) override {
    const std::size_t at = out.size();
    out.resize(at + in.size() * 2 + 16);
    auto in_len = static_cast<spx_uint32_t>(in.size());
    auto out_len = static_cast<spx_uint32_t>(out.size() - at);
    speex_resampler_process_float(state_, 0, in.data(), &in_len, out.data() + at, &out_len);
    out.resize(at + out_len);
  }

 private:
  SpeexResamplerState* state_ = nullptr;
};

class Soxr final : public Converter {
 public:
  Soxr(unsigned rate, unsigned long recipe, unsigned log2_dft = 0, double passband = 0.0) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
    if (passband > 0.0) quality.passband_end = passband;
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    if (log2_dft != 0) runtime.log2_min_dft_size = runtime.log2_large_dft_size = log2_dft;
    soxr_error_t error = nullptr;
    state_ = soxr_create(rate, talven::audio::kOutputRate, 1, &error, &io, &quality, &runtime);
  }
  ~Soxr() override { soxr_delete(state_); }
  void process(std::span<const float> in, std::vector<float>& out) override {
    const std::size_t at = out.size();
    out.resize(at + in.size() * 2 + 64);
    std::size_t done_in = 0;
    std::size_t done_out = 0;
    soxr_process(state_, in.data(), in.size(), &done_in, out.data() + at, out.size() - at,
                 &done_out);
    out.resize(at + done_out);
  }

 private:
  soxr_t state_ = nullptr;
};

class Samplerate final : public Converter {
 public:
  Samplerate(unsigned rate, int converter)
      : ratio_(static_cast<double>(talven::audio::kOutputRate) / rate) {
    int err = 0;
    state_ = src_new(converter, 1, &err);
  }
  ~Samplerate() override { src_delete(state_); }
  void process(std::span<const float> in, std::vector<float>& out) override {
    const std::size_t at = out.size();
    out.resize(at + in.size() * 2 + 64);
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(in.size());
    data.data_out = out.data() + at;
    data.output_frames = static_cast<long>(out.size() - at);
    data.src_ratio = ratio_;
    src_process(state_, &data);
    out.resize(at + static_cast<std::size_t>(data.output_frames_gen));
  }

 private:
  double ratio_;
  SRC_STATE* state_ = nullptr;
};

// The program's own conversion: a DeviceStream whose frames are read back from their text.
class Program final : public Converter {
 public:
  class Collect final : public talven::PageChannel {
   public:
    bool send(std::string_view text) override {
      std::string body(text.substr(1, text.size() - 2));
      for (char* p = body.data(); *p != '\0';) {
        char* end = nullptr;
        samples.push_back(static_cast<float>(std::strtol(p, &end, 10)) / 32767.0F);
        p = *end == ',' ? end + 1 : end;
      }
      return true;
    }
    std::vector<float> samples;
  };
  explicit Program(unsigned rate)
      : channel_(std::make_shared<Collect>()),
        mixer_(std::make_shared<talven::audio::Mixer>(talven::system_clock(), channel_)),
        device_("bench", mixer_, mixer_->add_queue(), rate, 1) {}
  void process(std::span<const float> in, std::vector<float>& out) override {
    device_.on_f32(in);
    out.insert(out.end(), channel_->samples.begin(), channel_->samples.end());
    channel_->samples.clear();
  }

 private:
  std::shared_ptr<Collect> channel_;
  std::shared_ptr<talven::audio::Mixer> mixer_;
  talven::audio::DeviceStream device_;
};

struct Candidate {
  const char* name;
  std::function<std::unique_ptr<Converter>(unsigned rate)> make;
};

std::vector<Candidate> candidates() {
  std::vector<Candidate> list;
  list.push_back({"running average (old)", [](unsigned r) {
                    return std::make_unique<RunningAverage>(static_cast<double>(r) / 16000.0);
                  }});
  list.push_back({"program (whole path)", [](unsigned r) { return std::make_unique<Program>(r); }});
  for (const int q : {0, 1, 2, 3, 4, 5, 6, 8, 10}) {
    static const char* names[] = {"speexdsp q0", "speexdsp q1", "speexdsp q2", "speexdsp q3",
                                  "speexdsp q4", "speexdsp q5", "speexdsp q6", "speexdsp q7",
                                  "speexdsp q8", "speexdsp q9", "speexdsp q10"};
    list.push_back({names[q], [q](unsigned r) { return std::make_unique<Speex>(r, q); }});
  }
  list.push_back({"soxr QQ", [](unsigned r) { return std::make_unique<Soxr>(r, SOXR_QQ); }});
  list.push_back({"soxr LQ", [](unsigned r) { return std::make_unique<Soxr>(r, SOXR_LQ); }});
  list.push_back({"soxr MQ", [](unsigned r) { return std::make_unique<Soxr>(r, SOXR_MQ); }});
  list.push_back({"soxr HQ", [](unsigned r) { return std::make_unique<Soxr>(r, SOXR_HQ); }});
  // The transform blocks at their smallest: the program's setting (HQ) and MQ beside it; and a
  // narrower pass band (85 %), which shortens the filter further.
  list.push_back(
      {"soxr MQ dft 2^8", [](unsigned r) { return std::make_unique<Soxr>(r, SOXR_MQ, 8); }});
  list.push_back({"soxr HQ dft 2^8 (program's)",
                  [](unsigned r) { return std::make_unique<Soxr>(r, SOXR_HQ, 8); }});
  list.push_back({"soxr MQ dft 2^8 pass 85 %",
                  [](unsigned r) { return std::make_unique<Soxr>(r, SOXR_MQ, 8, 0.85); }});
  // What holds back less at the same stop band: a pass band that ends lower, a minimum phase.
  for (const double pass : {0.75, 0.78, 0.80, 0.82, 0.88}) {
    static const char* names[] = {"soxr HQ 2^8 pass 75 %", "soxr HQ 2^8 pass 78 %",
                                  "soxr HQ 2^8 pass 80 %", "soxr HQ 2^8 pass 82 %",
                                  "soxr HQ 2^8 pass 88 %"};
    const std::size_t at = pass < 0.76 ? 0 : pass < 0.79 ? 1 : pass < 0.81 ? 2 : pass < 0.85 ? 3 : 4;
    list.push_back({names[at], [pass](unsigned r) {
                      return std::make_unique<Soxr>(r, SOXR_HQ, 8, pass);
                    }});
  }
  list.push_back({"soxr HQ 2^8 min phase", [](unsigned r) {
                    return std::make_unique<Soxr>(r, SOXR_HQ | SOXR_MINIMUM_PHASE, 8);
                  }});
  list.push_back({"soxr HQ 2^8 min ph. 82 %", [](unsigned r) {
                    return std::make_unique<Soxr>(r, SOXR_HQ | SOXR_MINIMUM_PHASE, 8, 0.82);
                  }});
  list.push_back({"libsamplerate sinc fastest",
                  [](unsigned r) { return std::make_unique<Samplerate>(r, SRC_SINC_FASTEST); }});
  list.push_back({"libsamplerate sinc medium", [](unsigned r) {
                    return std::make_unique<Samplerate>(r, SRC_SINC_MEDIUM_QUALITY);
                  }});
  return list;
}

// The converter's output for `in`, fed in packets of 10 ms, then half a second of silence so
// what it holds back comes out too.
std::vector<float> run(Converter& c, const std::vector<float>& in, unsigned rate) {
  std::vector<float> out;
  const std::size_t packet = rate / 100;
  for (std::size_t at = 0; at < in.size(); at += packet)
    c.process(std::span(in).subspan(at, std::min(packet, in.size() - at)), out);
  const std::vector<float> tail(packet, 0.0F);
  for (unsigned k = 0; k < 50; ++k) c.process(tail, out);
  return out;
}

double rms(std::span<const float> s) {
  double sum = 0.0;
  for (const float v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(s.size(), 1)));
}

double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// A tone's level in the track, after its first 200 ms, relative to a 1 kHz tone of the same
// level through the same converter.
double tone_level_db(const Candidate& c, unsigned rate, double hz) {
  const auto level = [&](double f) {
    auto conv = c.make(rate);
    // Two seconds, measured from 0.25 to 1.75 s: clear of the filters' ringing at either end.
    const auto out = run(*conv, tone(rate, f, 0.5, 2.0), rate);
    return rms(std::span(out).subspan(4000, 24000));
  };
  return db(level(hz) / level(1000.0));
}

// Of a tone on an 8 kHz device, what lies above 4 kHz in the track, relative to the whole.
double image_db(const Candidate& c, double hz) {
  auto conv = c.make(8000);
  const auto out = run(*conv, tone(8000, hz, 0.5, 2.0), 8000);
  const std::span<const float> steady = std::span(out).subspan(4000, 16384);
  return talven::signal_check::band_ratio_db(steady, 16000, 4000.0, 8000.0);
}

class CountingChannel final : public talven::PageChannel {
 public:
  bool send(std::string_view text) override {
    bytes += text.size();
    return true;
  }
  std::size_t bytes = 0;
};

// One device's whole path with `c` as the conversion, as the program builds it: the channels'
// mean, the conversion, 16-bit blocks of 1,600 samples, the mixer and the frame text. For the
// program itself, its DeviceStream. Ten seconds of a 440 Hz tone in 10 ms packets; the best of
// five runs, in seconds of sound per second. `held_ms` gets the most the conversion held back
// once it had settled (after the first half second).
double seconds_per_second(const Candidate& c, unsigned rate, unsigned channels, double& held_ms) {
  const auto mono = tone(rate, 440.0, 0.5, 10.0);
  std::vector<float> interleaved(mono.size() * channels);
  for (std::size_t i = 0; i < mono.size(); ++i)
    for (unsigned ch = 0; ch < channels; ++ch) interleaved[i * channels + ch] = mono[i];
  const bool program = std::string_view(c.name).starts_with("program");
  double best = 0.0;
  held_ms = 0.0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto channel = std::make_shared<CountingChannel>();
    auto mixer = std::make_shared<talven::audio::Mixer>(talven::system_clock(), channel);
    const std::size_t slot = mixer->add_queue();
    talven::audio::DeviceStream device("bench", mixer, slot, rate, channels);
    auto conv = c.make(rate);
    std::vector<float> down;
    std::vector<float> out;
    std::array<std::int16_t, talven::audio::kBlockSamples> block{};
    std::size_t filled = 0;
    std::size_t made = 0;
    const std::size_t packet = rate / 100 * channels;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < interleaved.size(); at += packet) {
      const auto in = std::span<const float>(interleaved).subspan(at, packet);
      if (program) {
        device.on_f32(in);
        continue;
      }
      down.resize(in.size() / channels);
      for (std::size_t i = 0; i < down.size(); ++i) {
        float sum = 0.0F;
        for (unsigned ch = 0; ch < channels; ++ch) sum += in[i * channels + ch];
        down[i] = sum / static_cast<float>(channels);
      }
      out.clear();
      conv->process(down, out);
      made += out.size();
      if (attempt == 0 && at >= interleaved.size() / 20) {
        const double due = static_cast<double>(at + packet) / channels * 16000.0 / rate;
        held_ms = std::max(held_ms, (due - static_cast<double>(made)) / 16.0);
      }
      for (float v : out) {
        v = std::clamp(v, -1.0F, 1.0F) * 32767.0F;
        block[filled++] = static_cast<std::int16_t>(v);
        if (filled == block.size()) {
          mixer->push_block(slot, block);
          filled = 0;
        }
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, 10.0 / took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<float> speech22;
  unsigned speech_rate = 0;
  const std::string path = argc > 1 ? argv[1] : "/tmp/talven-bench-speech.wav";
  if (argc <= 1) {
    const std::string command =
        "espeak-ng -v en-us -s 160 -w " + path +
        " 'The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, "
        "and the shells she sells are surely sea shells. Six thick thistle sticks.'";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "espeak-ng failed; give a speech WAV file\n");
      return 1;
    }
  }
  if (!read_wav_mono(path, speech22, speech_rate)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  // The sound that plays: the speech at 48 kHz, with a quarter second of silence around it.
  std::vector<float> played = ideal_convert(speech22, speech_rate, 48000);
  played.insert(played.begin(), 12000, 0.0F);
  played.insert(played.end(), 12000, 0.0F);

  const unsigned rates[] = {48000, 44100, 32000, 22050, 16000, 8000};
  std::printf(
      "speech: %s, %.2f s at %u Hz, played at 48 kHz and brought to each device rate by the ideal\n"
      "conversion; the reference is the ideal conversion of that device input to 16 kHz.\n"
      "fold: a 10 or 12 kHz tone's level in the track against a 1 kHz tone of the same level.\n"
      "image: what lies above 4 kHz in the track of a tone on an 8 kHz device.\n"
      "SNR: speech against the reference below 6 kHz, aligned by the best-fitting delay.\n"
      "x realtime: one device's whole path (channel mean, conversion, 16-bit blocks, mixer, frame\n"
      "text; the program row is its DeviceStream), seconds of sound per second, best of five.\n"
      "held: the most output the conversion holds back once settled.\n\n",
      path.c_str(), static_cast<double>(speech22.size()) / speech_rate, speech_rate);
  std::printf(
      "%-28s| fold dB 48k: 10k   12k 44.1k: 10k   12k | image dB 8k: 1k   2k   3k  3.5k |"
      " SNR dB 48k 44.1k  32k 22.05k  16k   8k | x realtime 48k/2 44.1k/2  8k/1 |"
      " held ms 48k 44.1k 8k\n",
      "converter");
  for (const auto& c : candidates()) {
    std::printf("%-28s|          ", c.name);
    for (const unsigned r : {48000U, 44100U}) {
      for (const double f : {10000.0, 12000.0}) std::printf(" %5.0f", tone_level_db(c, r, f));
      if (r == 48000U) std::printf("       ");
    }
    std::printf(" |         ");
    for (const double f : {1000.0, 2000.0, 3000.0, 3500.0}) std::printf(" %4.0f", image_db(c, f));
    std::printf(" |       ");
    for (const unsigned r : rates) {
      const auto device = ideal_convert(played, 48000, r);
      const auto reference = ideal_convert(device, r, 16000);
      auto conv = c.make(r);
      const auto out = run(*conv, device, r);
      double delay = 0.0;
      std::printf(" %5.1f", band_snr_db(reference, out, 16000, 6000.0, delay));
    }
    double held_48 = 0.0;
    double held_44 = 0.0;
    double held_8 = 0.0;
    const double speed_48 = seconds_per_second(c, 48000, 2, held_48);
    const double speed_44 = seconds_per_second(c, 44100, 2, held_44);
    const double speed_8 = seconds_per_second(c, 8000, 1, held_8);
    std::printf(" |            %6.0f %6.0f %5.0f |", speed_48, speed_44, speed_8);
    if (std::string_view(c.name).starts_with("program"))
      std::printf("   (as soxr HQ 2^8 pass 80 %% from faster devices, 2^8 from slower)\n");
    else
      std::printf("     %5.1f %5.1f %4.1f\n", held_48, held_44, held_8);
    std::fflush(stdout);
  }
  return 0;
}
