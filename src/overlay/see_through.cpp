#include "overlay/see_through.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace talven::overlay {

namespace {
// The first part ends where the alpha goes.
constexpr const char* kFirstPart =
    "(() => { const css = 'html,body{background:transparent !important} "
    "[data-overlay-root]{background-color:rgba(7,11,29,";
// The style text lives in window.__talvenSeeThrough; only the first evaluation in a document
// starts the observer and the load listener, and `put` always writes the newest text.
constexpr const char* kSecondPart =
    ") !important} [data-overlay-root] *{text-shadow:0 1px 2px rgba(0,0,0,.85)}';"
    "          const first = !window.__talvenSeeThrough; window.__talvenSeeThrough = css;"
    "          const put = () => { const root = document.head || document.documentElement; "
    "if (!root) return;"
    "            const text = window.__talvenSeeThrough; "
    "let s = document.getElementById('talven-see-through');"
    "            if (!s) { s = document.createElement('style'); s.id = 'talven-see-through'; "
    "root.appendChild(s); }"
    "            if (s.textContent !== text) s.textContent = text; };"
    "          try { put(); } catch (e) {}"
    "          if (first) { document.addEventListener('DOMContentLoaded', put);"
    "          new MutationObserver(() => { try { put(); } catch (e) {} })"
    ".observe(document, { childList: true, subtree: true }); } })();";
}  // namespace

double see_through_alpha(double opacity, bool click_through) {
  double alpha = click_through ? std::min(opacity, kClickThroughAlpha) : opacity;
  if (std::isnan(alpha)) return kMinAlpha;
  return std::min(std::max(alpha, kMinAlpha), kMaxAlpha);
}

std::string alpha_text(double alpha) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, alpha, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string see_through_script(double alpha) {
  return kFirstPart + alpha_text(alpha) + kSecondPart;
}

}  // namespace talven::overlay
