#pragma once
#include <cstddef>
#include <span>
#include <vector>

// soxr's handle, kept out of the header so only rate_converter.cpp needs the library's.
struct soxr;

namespace talven::audio {

// One device stream's conversion of mono float samples from the device's rate to the output
// rate: soxr at its high quality (20-bit precision, linear phase, the pass band to 91 % of the
// lower Nyquist frequency, nothing folded or mirrored above -100 dB). A device at the output rate
// passes unchanged.
//
// It holds back some output (the filter's delay and its transform block), all of which comes out
// with `drain`: about 15 ms from 48 kHz, 17 ms from 44.1 and 22.05 kHz, 26 ms from 32 kHz, 36 ms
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

  bool passes_through() const { return passthrough_; }
  bool usable() const { return passthrough_ || resampler_ != nullptr; }

 private:
  std::span<const float> run(const float* in, std::size_t count);

  soxr* resampler_ = nullptr;
  const bool passthrough_;
  const double ratio_;  // output per input sample
  std::vector<float> out_;
};

}  // namespace talven::audio
