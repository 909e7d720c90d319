#include "audio/rate_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace talven::audio {

namespace {
// The filter and transform blocks soxr works in: its smallest, which keeps what it holds back
// at about 17 ms instead of 40 ms with its defaults, for the same filter and a little more work.
constexpr unsigned kLog2DftSize = 8;
// Room for more output than a packet's share: soxr hands over a whole transform block at a time.
constexpr std::size_t kSlack = 1024;
// From a faster device the pass band ends at 80 % of the output's upper limit (6.4 kHz), not at
// soxr's 91 %: the filter is shorter, and with it what the converter holds back (8-9 ms from 48
// and 44.1 kHz instead of 15-17 ms), while the band that speech needs stays whole; the stop
// band still begins at 8 kHz, so nothing above it folds back. From a slower device (an 8 kHz
// headset) the band is all the device carries, up to 91 % of its own upper limit.
constexpr double kPassbandFromFaster = 0.80;
}  // namespace

RateConverter::RateConverter(unsigned input_rate, unsigned output_rate)
    : passthrough_(input_rate == output_rate && input_rate != 0),
      ratio_(input_rate == 0 ? 0.0 : static_cast<double>(output_rate) / input_rate) {
  if (passthrough_ || input_rate < kMinRate || input_rate > kMaxRate || output_rate == 0) return;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  if (input_rate > output_rate) quality.passband_end = kPassbandFromFaster;
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = kLog2DftSize;
  runtime.log2_large_dft_size = kLog2DftSize;
  soxr_error_t error = nullptr;
  resampler_ = soxr_create(input_rate, output_rate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr) {
    soxr_delete(resampler_);
    resampler_ = nullptr;
    return;
  }
  lead_ = measure_lead(input_rate, output_rate);
}

std::size_t RateConverter::measure_lead(unsigned input_rate, unsigned output_rate) {
  // What it holds back depends on how much input has gone in (the filter's delay, and where the
  // transform blocks stand), not on the samples: a third of a second of silence meets every
  // standing of the blocks. It goes in an output sample's worth at a time, so a packet ending
  // between two steps can find at most one sample more held back. Then it starts afresh.
  const std::size_t step = std::max(1U, input_rate / output_rate);
  const std::vector<float> silence(step, 0.0F);
  const double ratio = static_cast<double>(output_rate) / input_rate;
  double in = 0.0;
  double out = 0.0;
  double most = 0.0;
  while (in < input_rate / 3.0) {
    out += static_cast<double>(run(silence.data(), step).size());
    in += static_cast<double>(step);
    most = std::max(most, in * ratio - out);
  }
  soxr_clear(resampler_);
  out_.clear();
  return static_cast<std::size_t>(std::ceil(most)) + 1;
}

RateConverter::~RateConverter() { soxr_delete(resampler_); }

std::span<const float> RateConverter::run(const float* in, std::size_t count) {
  out_.clear();
  if (resampler_ == nullptr) return {};
  // Ended when soxr has taken all input and filled less than the room it was given (with no
  // input: when it has nothing more to give).
  const float* next = in;
  std::size_t left = count;
  for (;;) {
    const std::size_t at = out_.size();
    const std::size_t room = static_cast<std::size_t>(static_cast<double>(left) * ratio_) + kSlack;
    out_.resize(at + room);
    std::size_t taken = 0;
    std::size_t made = 0;
    if (soxr_process(resampler_, next, left, &taken, out_.data() + at, room, &made) != nullptr) {
      out_.resize(at);
      break;
    }
    out_.resize(at + made);
    if (next != nullptr) next += taken;
    left -= std::min(taken, left);
    if (made < room && left == 0) break;
  }
  return out_;
}

std::span<const float> RateConverter::convert(std::span<const float> mono) {
  if (passthrough_) return mono;
  if (mono.empty()) return {};
  return run(mono.data(), mono.size());
}

std::span<const float> RateConverter::drain() {
  if (passthrough_ || resampler_ == nullptr) return {};
  // No input (a null buffer) tells soxr that the sound has ended: it gives all it holds.
  run(nullptr, 0);
  soxr_clear(resampler_);
  return out_;
}

}  // namespace talven::audio
