#include "platform/silent_capture.h"

#include <algorithm>

namespace talven {

bool SilentCaptureRule::observe(std::chrono::milliseconds now, bool captured_sound,
                                std::optional<float> meter_peak) {
  if (works_ || told_) return false;
  if (captured_sound) {
    works_ = true;
    return false;
  }
  const bool metered = meter_peak && *meter_peak > kMeteredPeak;
  // Only the time between two looks that both saw the meter playing counts; a look that comes
  // after a long gap counts that gap as one look, not as all that time.
  if (metered && last_ && now > *last_)
    silent_while_metered_ += std::min(now - *last_, std::chrono::milliseconds(500));
  last_ = metered ? std::optional(now) : std::nullopt;
  if (silent_while_metered_ < kSilentFor) return false;
  told_ = true;
  return true;
}

}  // namespace talven
