/*
 * Maps a window's process name and title to one of four call application identifiers, and reports
 * the ones that have newly appeared between polls. The process name picks the application family
 * first, and the title then decides whether that window is a call or some other window of the same
 * program. Results are views of the constants in calls.h, never of the window list, so they stay
 * valid after the windows they came from are gone.
 */
#include "calls/calls.h"

#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace talven::calls {

namespace {

// Stems are compared whole against a lower-cased file name without ".exe", so entries here must be
// lower case and carry no extension.
constexpr std::array kTeamsStems = {std::string_view("ms-teams"), std::string_view("teams")};
constexpr std::array kZoomStems = {std::string_view("zoom")};
constexpr std::array kBrowserStems = {std::string_view("chrome"), std::string_view("msedge"),
                                      std::string_view("firefox"), std::string_view("brave"),
                                      std::string_view("opera")};
constexpr std::array kWebexStems = {std::string_view("webex"), std::string_view("atmgr"),
                                    std::string_view("ciscocollabhost")};
// Words of a Teams call window's title, in the languages Teams shows them in.
constexpr std::array kTeamsCallWords = {
    std::string_view("meeting"),   std::string_view("call"),     std::string_view("besprechung"),
    std::string_view("anruf"),     std::string_view("reunión"),  std::string_view("reunion"),
    std::string_view("reunião"),   std::string_view("reuniao"),  std::string_view("llamada"),
    std::string_view("chamada"),   std::string_view("sastanak"), std::string_view("poziv")};

template <std::size_t N>
bool holds(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string_view skip_leading_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    UChar32 c = 0;
    std::size_t next = i;
    // U8_NEXT moves `next` past one whole character and gives a negative value for malformed
    // UTF-8, which ends the skip. `i` advances only after a space is confirmed, so the cut never
    // falls inside a character.
    U8_NEXT(text.data(), next, text.size(), c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return text.substr(i);
}

// "Meet", then optional space, then "-", "|", ":", an en dash or an em dash, then optional
// space, then anything. Chrome titles a Meet call "Meet – abc-defg-hij", with an en dash and
// often a no-break space before it.
bool is_meet_title(std::string_view trimmed) {
  // The match is case-sensitive, so the caller passes the trimmed title and not the lower-cased
  // one. "Meeting notes" gets past this test but fails below, because the character after "Meet"
  // is "i" and not a separator.
  if (!trimmed.starts_with("Meet")) return false;
  const std::string_view rest = skip_leading_space(trimmed.substr(4));
  if (rest.empty()) return false;
  std::size_t after = 0;
  UChar32 separator = 0;
  U8_NEXT(rest.data(), after, rest.size(), separator);
  if (separator != '-' && separator != '|' && separator != ':' && separator != 0x2013 &&
      separator != 0x2014)
    return false;
  return !skip_leading_space(rest.substr(after)).empty();
}

}  // namespace

std::optional<std::string_view> classify_window(std::string_view process_file,
                                                std::string_view title) {
  // Lower-casing comes first so that "Zoom.EXE" also loses its suffix; the loop reduces a doubled
  // one, as in "zoom.exe.exe", to "zoom".
  std::string stem = unicode_lower(process_file);
  while (stem.ends_with(".exe")) stem.resize(stem.size() - 4);
  const std::string trimmed = unicode_trim(title);
  const std::string lower = unicode_lower(trimmed);

  if (holds(kTeamsStems, stem)) {
    for (std::string_view word : kTeamsCallWords)
      if (contains(lower, word)) return kTeams;
    return std::nullopt;
  }
  if (holds(kZoomStems, stem)) {
    // The title must begin with one of these phrases; a title that merely mentions a meeting
    // further on does not count.
    if (lower.starts_with("zoom meeting") || lower.starts_with("zoom webinar") ||
        lower.starts_with("meeting"))
      return kZoom;
    return std::nullopt;
  }
  if (holds(kBrowserStems, stem)) {
    if (is_meet_title(trimmed) || contains(lower, "meet.google.com/")) return kMeet;
    return std::nullopt;
  }
  if (holds(kWebexStems, stem)) {
    if (contains(lower, "meeting") || contains(lower, "webex")) return kWebex;
    return std::nullopt;
  }
  return std::nullopt;
}

std::set<std::string_view> calls_in(const std::vector<WindowEntry>& windows) {
  std::set<std::string_view> found;
  for (const WindowEntry& w : windows)
    if (const auto app = classify_window(w.process_file, w.title)) found.insert(*app);
  return found;
}

std::vector<std::string_view> CallTracker::poll(const std::vector<WindowEntry>& windows) {
  std::set<std::string_view> now = calls_in(windows);
  std::vector<std::string_view> fresh;
  for (std::string_view app : now)
    if (!previous_.count(app)) fresh.push_back(app);
  // The whole set is replaced, so an application that is absent for one poll counts as new again:
  // polls seeing {zoom}, {zoom, meet}, {}, {zoom} return zoom, meet, nothing, zoom.
  previous_ = std::move(now);
  return fresh;
}

}  // namespace talven::calls
