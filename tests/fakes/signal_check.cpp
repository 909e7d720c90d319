/*
 * Signal measurements built on a radix-2 FFT, with a sine generator and a WAV reader to supply
 * samples. Both measurements zero-pad their input to a power of two, transform it and sum bin
 * powers into a figure in decibels. One gives the share of power inside a band; the other aligns a
 * signal to a reference, first by whole samples and then by a fraction, and compares what remains.
 * The functions keep no state between calls.
 */
#include "fakes/signal_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace talven::signal_check {

namespace {

// Rounds up to a length fft() can take: 5 gives 8, 8 stays 8, and 0 gives 1.
std::size_t power_of_two_at_least(std::size_t n) {
  std::size_t size = 1;
  while (size < n) size <<= 1;
  return size;
}

std::vector<std::complex<double>> spectrum(std::span<const float> signal, std::size_t size) {
  std::vector<std::complex<double>> data(size);
  for (std::size_t i = 0; i < signal.size() && i < size; ++i) data[i] = signal[i];
  fft(data, false);
  return data;
}

}  // namespace

// The sample count is truncated, so 0.5 s at 8000 Hz gives 4000 samples; the phase starts at zero.
std::vector<float> tone(unsigned rate, double hz, double amplitude, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

// Transforms in place; the length must be a power of two. The inverse is not divided by n, so
// callers that need true amplitudes must scale it themselves.
void fft(std::vector<std::complex<double>>& data, bool inverse) {
  const std::size_t n = data.size();
  // Bit-reversal reordering: j counts upwards with its carry running from the top bit down. For n
  // = 8, i = 1 pairs with j = 4 and i = 3 with j = 6; the i < j test keeps a pair from being
  // swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const double angle = 2.0 * std::numbers::pi / static_cast<double>(length) * (inverse ? 1 : -1);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t start = 0; start < n; start += length) {
      std::complex<double> w(1.0);
      for (std::size_t k = 0; k < length / 2; ++k) {
        const auto a = data[start + k];
        const auto b = data[start + k + length / 2] * w;
        data[start + k] = a + b;
        data[start + k + length / 2] = a - b;
        w *= step;
      }
    }
  }
}

// A Hann window comes first, so that a tone between bins leaks little power outside the band. Both
// band edges are inclusive.
double band_ratio_db(std::span<const float> signal, unsigned rate, double low_hz, double high_hz) {
  const std::size_t size = power_of_two_at_least(signal.size());
  std::vector<float> windowed(signal.begin(), signal.end());
  for (std::size_t i = 0; i < windowed.size(); ++i)
    windowed[i] *=
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                static_cast<double>(windowed.size())));
  const auto data = spectrum(windowed, size);
  double band = 0.0;
  // The tiny floor keeps the division and the logarithm finite for silence, which comes out as 0
  // dB.
  double total = 1e-30;
  for (std::size_t k = 0; k <= size / 2; ++k) {
    const double hz = static_cast<double>(k) * rate / static_cast<double>(size);
    const double power = std::norm(data[k]);
    total += power;
    if (hz >= low_hz && hz <= high_hz) band += power;
  }
  return 10.0 * std::log10(std::max(band, 1e-30) / total);
}

// Gain is not matched, so a level difference counts as error just as noise does. band_hz must stay
// below half the rate for the mirrored bins to hold.
double band_snr_db(std::span<const float> reference, std::span<const float> signal, unsigned rate,
                   double band_hz, double& delay, double max_delay) {
  // Padding to the combined length keeps the circular correlation from wrapping one end onto the
  // other.
  const std::size_t size = power_of_two_at_least(reference.size() + signal.size() + 1);
  const auto r = spectrum(reference, size);
  const auto y = spectrum(signal, size);
  const auto last_bin = static_cast<std::size_t>(band_hz * static_cast<double>(size) / rate);
  // The cross-correlation within the band, for the whole-sample delay that fits best.
  std::vector<std::complex<double>> cross(size);
  for (std::size_t k = 0; k <= last_bin; ++k) {
    cross[k] = y[k] * std::conj(r[k]);
    // The conjugate mirror makes the inverse transform real.
    if (k != 0) cross[size - k] = std::conj(cross[k]);
  }
  fft(cross, true);
  // Only delays from zero up are tried, meaning the signal lags the reference; the peak's scale
  // doesn't matter here.
  const auto limit = std::min<std::size_t>(static_cast<std::size_t>(max_delay), size - 1);
  std::size_t lag = 0;
  for (std::size_t d = 1; d <= limit; ++d)
    if (cross[d].real() > cross[lag].real()) lag = d;
  // Then the fraction: the error is smooth in the delay near its least.
  const auto error = [&](double tau) {
    double sum = 0.0;
    for (std::size_t k = 0; k <= last_bin; ++k) {
      const double w = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
      // The positive phase advances the signal by tau samples. Bins above zero count twice to
      // stand for their mirror images.
      sum += std::norm(r[k] - y[k] * std::polar(1.0, w * tau)) * (k == 0 ? 1.0 : 2.0);
    }
    return sum;
  };
  double low = static_cast<double>(lag) - 1.0;
  double high = static_cast<double>(lag) + 1.0;
  const double golden = (std::sqrt(5.0) - 1.0) / 2.0;
  double a = high - golden * (high - low);
  double b = low + golden * (high - low);
  double ea = error(a);
  double eb = error(b);
  // Golden-section search: each pass reuses one of the two inner points and evaluates one new one.
  // Forty passes shrink the two-sample bracket to about 1e-8 samples.
  for (int i = 0; i < 40; ++i) {
    if (ea < eb) {
      high = b;
      b = a;
      eb = ea;
      a = high - golden * (high - low);
      ea = error(a);
    } else {
      low = a;
      a = b;
      ea = eb;
      b = low + golden * (high - low);
      eb = error(b);
    }
  }
  delay = (low + high) / 2.0;
  double power = 0.0;
  for (std::size_t k = 0; k <= last_bin; ++k) power += std::norm(r[k]) * (k == 0 ? 1.0 : 2.0);
  return 10.0 * std::log10(power / std::max(error(delay), 1e-30));
}

// Keeps the first channel of 16-bit samples. An unreadable file yields no bytes and so returns
// false; rate may already be changed when a later check fails.
bool read_wav_mono(const std::string& path, std::vector<float>& samples, unsigned& rate) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(bytes[at] | (bytes[at + 1] << 8));
  };
  const auto u32 = [&](std::size_t at) {
    return u16(at) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return false;
  unsigned channels = 0;
  unsigned bits = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t length = u32(at + 4);
    const std::size_t body = at + 8;
    // espeak-ng writes its streaming length (all ones) when it writes to a pipe.
    const std::size_t end = std::min<std::size_t>(bytes.size(), body + length);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && end - body >= 16) {
      channels = u16(body + 2);
      rate = u32(body + 4);
      bits = u16(body + 14);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // bits is still 0 if no format chunk came first, so that order is required.
      if (bits != 16 || channels == 0) return false;
      samples.clear();
      // Steps a whole frame at a time and drops a partial last one; -32768 maps to -1.0.
      for (std::size_t p = body; p + 2 * channels <= end; p += 2 * channels)
        samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0F);
      return true;
    }
    // Chunks are padded to even length, so a 5-byte body is followed by one skipped byte.
    at = body + length + (length & 1);
    if (at < body) break;
  }
  return false;
}

}  // namespace talven::signal_check
