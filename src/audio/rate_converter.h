#pragma once
#include <cstddef>
#include <span>
#include <vector>

// soxr's handle, kept out of the header so only rate_converter.cpp needs the library's.
struct soxr;

namespace talven::audio {

// One device stream's conversion of mono float samples from the device's rate to the output
// rate: soxr at its high quality (20-bit precision, linear phase, nothing folded or mirrored
// above -100 dB), the pass band to 80 % of the output's upper limit from faster devices and to
// 91 % of the device's own from slower ones. A device at the output rate passes unchanged.
//
// It holds back some output (the filter's delay and its transform block), all of which comes out
// with `drain`: about 8 ms from 48 kHz, 9 ms from 44.1 and 22.05 kHz, 13 ms from 32 kHz, 37 ms
// from 11.025 kHz and 52 ms from 8 kHz, below the mixer's 60 ms wait for other devices. Over
// time one second in gives exactly one second out.
//
// Not thread-safe: one stream's handler at a time. Spans returned stay valid until the next call.
class RateConverter {
 public:
  // Output rate fixed by the caller. An input rate outside kMinRate...kMaxRate (no sound device
  // runs there; a broken driver may say so), or one the library cannot convert from, makes a
  // converter that gives nothing: the device stays silent rather than flood memory with the
  // thousands of outputs per input that a rate of 1 Hz would ask for.
  static constexpr unsigned kMinRate = 4000;
  static constexpr unsigned kMaxRate = 1536000;
  RateConverter(unsigned input_rate, unsigned output_rate);
  ~RateConverter();
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;

  // The output that `mono` completes, in -1..1 nominally (a filter may overshoot a little).
  std::span<const float> convert(std::span<const float> mono);
  // The end of a sound: everything held back, followed by what the filter rings out; afterwards
  // the converter starts afresh, as if new.
  std::span<const float> drain();

  // The most output it holds back while sound goes on, in output samples, measured when it is
  // made: how far the output of a sound that has gone on for any time falls short of its input.
  // A track that starts with this much silence is never short of what its input has covered.
  std::size_t lead() const { return lead_; }

  bool passes_through() const { return passthrough_; }
  bool usable() const { return passthrough_ || resampler_ != nullptr; }

 private:
  std::span<const float> run(const float* in, std::size_t count);
  std::size_t measure_lead(unsigned input_rate, unsigned output_rate);

  soxr* resampler_ = nullptr;
  const bool passthrough_;
  const double ratio_;  // output per input sample
  std::size_t lead_ = 0;
  std::vector<float> out_;
};

}  // namespace talven::audio
