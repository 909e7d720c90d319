#include "audio/rate_converter.h"

#include <soxr.h>

#include <algorithm>

namespace talven::audio {

namespace {
// The filter and transform blocks soxr works in: its smallest, which keeps what it holds back
// at about 17 ms instead of 40 ms with its defaults, for the same filter and a little more work.
constexpr unsigned kLog2DftSize = 8;
// Room for more output than a packet's share: soxr hands over a whole transform block at a time.
constexpr std::size_t kSlack = 1024;
}  // namespace

RateConverter::RateConverter(unsigned input_rate, unsigned output_rate)
    : passthrough_(input_rate == output_rate && input_rate != 0),
      ratio_(input_rate == 0 ? 0.0 : static_cast<double>(output_rate) / input_rate) {
  if (passthrough_ || input_rate < kMinRate || input_rate > kMaxRate || output_rate == 0) return;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = kLog2DftSize;
  runtime.log2_large_dft_size = kLog2DftSize;
  soxr_error_t error = nullptr;
  resampler_ = soxr_create(input_rate, output_rate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr) {
    soxr_delete(resampler_);
    resampler_ = nullptr;
  }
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
