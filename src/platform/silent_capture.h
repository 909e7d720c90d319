#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

namespace talven {

// Tells a capture of one program that stays silent while the system's meter of that program's
// sound shows it playing: some programs (the new Teams, for one) give such a capture nothing but
// zeros. Fed with each look at both; it answers yes once, when the capture has been silent
// through kSilentFor of metered sound, counted across the program's pauses. Sound in the capture
// ends the suspicion for good: the capture works. Pure; one stream's reader calls it.
class SilentCaptureRule {
 public:
  static constexpr std::chrono::milliseconds kSilentFor{3000};
  // The meter's peak (0 to 1) above which the program counts as playing: about -60 dB.
  static constexpr float kMeteredPeak = 0.001F;

  // `now` on a steady clock; `captured_sound` whether anything but zeros came since the last
  // look; `meter_peak` the program's peak now (none when it could not be read).
  bool observe(std::chrono::milliseconds now, bool captured_sound, std::optional<float> meter_peak);

 private:
  std::optional<std::chrono::milliseconds> last_;
  std::chrono::milliseconds silent_while_metered_{0};
  bool works_ = false;
  bool told_ = false;
};

}  // namespace talven
