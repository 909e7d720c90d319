#pragma once
#include <complex>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

// Measures of a converted signal for the audio tests and the benchmark: band powers and the
// signal-to-error ratio against a reference, aligned by the delay that fits best.
namespace talven::signal_check {

// `seconds` of a sine of `hz` at `amplitude` sampled at `rate`.
std::vector<float> tone(unsigned rate, double hz, double amplitude, double seconds);

// In-place discrete Fourier transform of a power-of-two length (inverse when `inverse`, not
// scaled).
void fft(std::vector<std::complex<double>>& data, bool inverse);

// Of the power of `signal` (Hann-windowed, sampled at `rate`), the share between `low_hz` and
// `high_hz`, in dB.
double band_ratio_db(std::span<const float> signal, unsigned rate, double low_hz, double high_hz);

// The ratio of `reference`'s power below `band_hz` to the power of the difference between it and
// `signal` there, in dB, both sampled at `rate`. The signal is first moved back by the delay, in
// samples and fractions of one, that makes the difference smallest (found in 0...max_delay);
// that delay is written to `delay`. No gain is fitted: a level that changed counts as error.
double band_snr_db(std::span<const float> reference, std::span<const float> signal, unsigned rate,
                   double band_hz, double& delay, double max_delay = 2000.0);

// A 16-bit PCM WAV file's first channel as floats in -1..1, and its rate; false when the file
// cannot be read as one.
bool read_wav_mono(const std::string& path, std::vector<float>& samples, unsigned& rate);

}  // namespace talven::signal_check
