#pragma once
#include <string>

// The style that lets the desktop show through the overlay's page: transparent html and body,
// a dark overlay root whose alpha follows the chosen opacity.
namespace talven::overlay {

inline constexpr double kMinAlpha = 0.4;
inline constexpr double kMaxAlpha = 1.0;
// While clicks go through, the background is lighter still.
inline constexpr double kClickThroughAlpha = 0.55;

// The alpha the style uses: capped while click-through is on, then limited to 0.4-1.0. A value
// that is not a number counts as the smallest.
double see_through_alpha(double opacity, bool click_through);

// The shortest decimal that reads back as `alpha`, without exponent or trailing zeros ("1",
// "0.55", "0.6").
std::string alpha_text(double alpha);

// The script that installs the style in a page. Every evaluation in the same page publishes its
// style text in one shared slot that the page's single observer reads, so the newest evaluation
// wins and earlier ones never write their older text back.
std::string see_through_script(double alpha);

}  // namespace talven::overlay
