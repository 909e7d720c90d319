#include "calls/calls.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#include "util/unicode.h"

namespace talven::calls {

namespace {

constexpr std::array kTeamsStems = {std::string_view("ms-teams"), std::string_view("teams")};
constexpr std::array kZoomStems = {std::string_view("zoom")};
constexpr std::array kBrowserStems = {std::string_view("chrome"), std::string_view("msedge"),
                                      std::string_view("firefox"), std::string_view("brave"),
                                      std::string_view("opera")};
constexpr std::array kWebexStems = {std::string_view("webex"), std::string_view("atmgr"),
                                    std::string_view("ciscocollabhost")};
// Words of a Teams call window's title, in the languages Teams shows them in.
constexpr std::array kTeamsCallWords = {
    std::string_view("meeting"), std::string_view("call"),     std::string_view("besprechung"),
    std::string_view("anruf"),   std::string_view("reunión"),  std::string_view("reunion"),
    std::string_view("reunião"), std::string_view("reuniao"),  std::string_view("llamada"),
    std::string_view("chamada"), std::string_view("sastanak"), std::string_view("poziv")};

using Names = std::pair<std::string_view, std::string_view>;

// The meeting applications by the names their recording processes go by, compared in lower case
// with ".exe" removed: executables on Windows and Linux, Flatpak app ids, Windows package family
// names, and the application names they give the sound server.
constexpr std::array kMeetingPrograms = {
    Names{"zoom", kZoom},                    // Zoom.exe; /opt/zoom/zoom on Linux
    Names{"us.zoom.zoom", kZoom},            // Flathub's Zoom
    Names{"zoom voiceengine", kZoom},        // the name Zoom's Linux client records under
    Names{"ms-teams", kTeams},               // the new Teams client (a packaged app)
    Names{"msteams_8wekyb3d8bbwe", kTeams},  //   and its package family name
    Names{"teams", kTeams},                  // the classic Teams client, Windows and Linux
    Names{"microsoft teams", kTeams},        //   its application name on Linux
    Names{"microsoft teams - preview", kTeams},
    Names{"teams-for-linux", kTeams},  // the community Teams client
    Names{"com.github.ismaelmartinez.teams_for_linux", kTeams},
    Names{"ciscocollabhost", kWebex},  // the Webex app, Windows and Linux
    Names{"webex", kWebex},            // Webex's launcher and its macOS-style name
    Names{"atmgr", kWebex},            // the Webex Meetings meeting window's process
};

// The browsers by the same kinds of names, each to the stem the window table knows it by.
constexpr std::array kBrowserPrograms = {
    Names{"chrome", "chrome"},
    Names{"chromium", "chrome"},
    Names{"google-chrome", "chrome"},
    Names{"google chrome", "chrome"},
    Names{"com.google.chrome", "chrome"},
    Names{"org.chromium.chromium", "chrome"},
    Names{"msedge", "msedge"},
    Names{"microsoft-edge", "msedge"},
    Names{"microsoft edge", "msedge"},
    Names{"com.microsoft.edge", "msedge"},
    Names{"firefox", "firefox"},
    Names{"firefox-esr", "firefox"},
    Names{"firefox-bin", "firefox"},
    Names{"org.mozilla.firefox", "firefox"},
    Names{"brave", "brave"},
    Names{"brave-browser", "brave"},
    Names{"com.brave.browser", "brave"},
    Names{"opera", "opera"},
};

template <std::size_t N>
bool holds(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

template <std::size_t N>
std::optional<std::string_view> look_up(const std::array<Names, N>& table, std::string_view key) {
  for (const auto& [name, value] : table)
    if (name == key) return value;
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Lower case without any number of ".exe" at the end: how names are compared.
std::string stem_of(std::string_view name) {
  std::string stem = unicode_lower(name);
  while (stem.ends_with(".exe")) stem.resize(stem.size() - 4);
  return stem;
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

// What follows the Meet title form ("Meet", optional space, "-", "|", ":", an en dash
// or an em dash, optional space, then something), or none when the title is not of that form.
// Chrome titles a Meet call "Meet – abc-defg-hij", with an en dash and often a no-break space.
std::optional<std::string_view> meet_title_rest(std::string_view trimmed) {
  if (!trimmed.starts_with("Meet")) return std::nullopt;
  const std::string_view rest = skip_leading_space(trimmed.substr(4));
  if (rest.empty()) return std::nullopt;
  std::size_t after = 0;
  UChar32 separator = 0;
  U8_NEXT(rest.data(), after, rest.size(), separator);
  if (separator != '-' && separator != '|' && separator != ':' && separator != 0x2013 &&
      separator != 0x2014)
    return std::nullopt;
  const std::string_view tail = skip_leading_space(rest.substr(after));
  if (tail.empty()) return std::nullopt;
  return tail;
}

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// A Meet meeting code ("abc-defg-hij") at the start of `text`, ending there or before a
// character that is neither a letter, a digit nor a hyphen.
bool starts_with_meet_code(std::string_view text) {
  constexpr std::string_view kShape = "aaa-aaaa-aaa";
  if (text.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '-' ? text[i] != '-' : !is_lower_letter(text[i])) return false;
  }
  if (text.size() == kShape.size()) return true;
  const char next = text[kShape.size()];
  const bool word = is_lower_letter(next) || (next >= 'A' && next <= 'Z') ||
                    (next >= '0' && next <= '9') || next == '-';
  return !word;
}

// The Meet address with a meeting code after it, anywhere in the lower-case title.
bool has_meet_address_with_code(std::string_view lower) {
  constexpr std::string_view kAddress = "meet.google.com/";
  for (std::size_t at = lower.find(kAddress); at != std::string_view::npos;
       at = lower.find(kAddress, at + 1))
    if (starts_with_meet_code(lower.substr(at + kAddress.size()))) return true;
  return false;
}

std::optional<TitleMatch> browser_title(std::string_view trimmed, std::string_view lower) {
  if (starts_with_meet_code(trimmed)) return TitleMatch{kMeet, true};
  if (const auto rest = meet_title_rest(trimmed))
    return TitleMatch{kMeet, starts_with_meet_code(*rest)};
  if (contains(lower, "meet.google.com/"))
    return TitleMatch{kMeet, has_meet_address_with_code(lower)};
  // The web clients of the other services name themselves in their titles on every page.
  if (contains(lower, "microsoft teams") || contains(lower, "teams.microsoft.com") ||
      contains(lower, "teams.live.com"))
    return TitleMatch{kTeams, false};
  if (contains(lower, "webex")) return TitleMatch{kWebex, false};
  if (lower.starts_with("zoom meeting") || lower.starts_with("zoom webinar"))
    return TitleMatch{kZoom, false};
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> classify_window(std::string_view process_file,
                                                std::string_view title) {
  const std::string stem = stem_of(process_file);
  const std::string trimmed = unicode_trim(title);
  const std::string lower = unicode_lower(trimmed);

  if (holds(kTeamsStems, stem)) {
    for (std::string_view word : kTeamsCallWords)
      if (contains(lower, word)) return kTeams;
    return std::nullopt;
  }
  if (holds(kZoomStems, stem)) {
    if (lower.starts_with("zoom meeting") || lower.starts_with("zoom webinar") ||
        lower.starts_with("meeting"))
      return kZoom;
    return std::nullopt;
  }
  if (holds(kBrowserStems, stem)) {
    if (meet_title_rest(trimmed) || contains(lower, "meet.google.com/")) return kMeet;
    return std::nullopt;
  }
  if (holds(kWebexStems, stem)) {
    if (contains(lower, "meeting") || contains(lower, "webex")) return kWebex;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<TitleMatch> match_title(std::string_view process_file, std::string_view title) {
  const std::string stem = stem_of(process_file);
  const std::string trimmed = unicode_trim(title);
  const std::string lower = unicode_lower(trimmed);
  if (holds(kBrowserStems, stem)) return browser_title(trimmed, lower);
  // The meeting apps' own windows: only Zoom's meeting window has a title that no other window
  // has. Teams names chats and channels after their topics, which may mention a call, and
  // Webex's messaging window is titled "Webex".
  const auto app = classify_window(process_file, title);
  if (!app) return std::nullopt;
  return TitleMatch{*app, *app == kZoom};
}

RecordingProgram recording_program(const Recorder& recorder) {
  // A web engine's helper records for the program that hosts it (the new Teams records from
  // msedgewebview2.exe); its own name says nothing.
  const std::string_view names[] = {recorder.host_executable, recorder.executable, recorder.app_id,
                                    recorder.app_name};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i].empty()) continue;
    const std::string stem = stem_of(names[i]);
    if (const auto app = look_up(kMeetingPrograms, stem)) return {*app, std::nullopt};
    if (const auto browser = look_up(kBrowserPrograms, stem)) return {std::nullopt, *browser};
    if (i == 0) break;  // a host we do not know: its helper's own names tell nothing either
  }
  return {};
}

std::set<std::string_view> calls_in(const std::vector<WindowEntry>& windows,
                                    const std::optional<RecordingState>& recording) {
  std::set<std::string_view> found;
  if (!recording || !recording->input_devices) {
    // Nobody can record here, so no recorder will ever confirm a title: the titles decide, as
    // the window-title rule has them, and those that only a call shows.
    for (const WindowEntry& w : windows) {
      if (!w.visible) continue;
      if (const auto app = classify_window(w.process_file, w.title)) found.insert(*app);
      if (const auto m = match_title(w.process_file, w.title); m && m->call_only)
        found.insert(m->app);
    }
    return found;
  }
  std::set<std::string_view> recording_browsers;
  for (const Recorder& r : recording->recorders) {
    if (r.own) continue;
    const RecordingProgram program = recording_program(r);
    if (program.meeting_app) found.insert(*program.meeting_app);
    if (!program.browser) continue;
    recording_browsers.insert(*program.browser);
    // A browser drawing as a Wayland client has no window we can see; a stream named after its
    // page still tells the service.
    if (const auto m = match_title(*program.browser, r.stream_name)) found.insert(m->app);
  }
  for (const WindowEntry& w : windows) {
    if (!w.visible) continue;
    const auto m = match_title(w.process_file, w.title);
    if (!m) continue;
    if (m->call_only) {
      found.insert(m->app);
      continue;
    }
    // A title that also shows outside calls counts while its browser records. (A meeting app's
    // own such window needs nothing: while it records it is in a call anyway.)
    const std::string stem = stem_of(w.process_file);
    if (const auto browser = look_up(kBrowserPrograms, stem);
        browser && recording_browsers.count(*browser))
      found.insert(m->app);
  }
  return found;
}

std::vector<Recorder> call_recorders(const std::vector<WindowEntry>& windows,
                                     const RecordingState& recording, std::string_view app) {
  std::vector<Recorder> counted;
  for (const Recorder& r : recording.recorders) {
    if (r.own) continue;
    const RecordingProgram program = recording_program(r);
    if (program.meeting_app) {
      if (*program.meeting_app == app) counted.push_back(r);
      continue;
    }
    if (!program.browser) continue;
    // A browser records for the service its stream's name or one of its windows names.
    bool names_app = false;
    if (const auto m = match_title(*program.browser, r.stream_name); m && m->app == app)
      names_app = true;
    for (const WindowEntry& w : windows) {
      if (names_app) break;
      if (!w.visible || look_up(kBrowserPrograms, stem_of(w.process_file)) != program.browser)
        continue;
      if (const auto m = match_title(w.process_file, w.title); m && m->app == app) names_app = true;
    }
    if (names_app) counted.push_back(r);
  }
  return counted;
}

std::optional<SoundProgram> sound_program_of(const std::vector<Recorder>& recorders) {
  SoundProgram program;
  for (const Recorder& r : recorders) {
    if (r.own) continue;
    const auto add_root = [&](std::uint32_t root, std::uint64_t start) {
      if (root != 0 && std::find(program.roots.begin(), program.roots.end(), root) ==
                           program.roots.end()) {
        program.roots.push_back(root);
        program.root_starts.push_back(start);
      }
    };
    add_root(r.tree_root, r.tree_root_start);
    if (!r.app_id.empty() && std::find(program.app_ids.begin(), program.app_ids.end(),
                                       r.app_id) == program.app_ids.end())
      program.app_ids.push_back(r.app_id);
    if (program.name.empty()) {
      for (const std::string* name : {&r.host_executable, &r.executable, &r.app_id, &r.app_name})
        if (!name->empty()) {
          program.name = *name;
          break;
        }
    }
  }
  if (program.roots.empty() && program.app_ids.empty()) return std::nullopt;
  // Sorted by pid, each start time kept with its root.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> roots;
  for (std::size_t i = 0; i < program.roots.size(); ++i)
    roots.emplace_back(program.roots[i], program.root_starts[i]);
  std::sort(roots.begin(), roots.end());
  for (std::size_t i = 0; i < roots.size(); ++i)
    std::tie(program.roots[i], program.root_starts[i]) = roots[i];
  std::sort(program.app_ids.begin(), program.app_ids.end());
  return program;
}

std::vector<std::string_view> CallTracker::poll(const std::set<std::string_view>& now) {
  std::vector<std::string_view> fresh;
  for (std::string_view app : now)
    if (!previous_.count(app)) fresh.push_back(app);
  previous_ = now;
  return fresh;
}

}  // namespace talven::calls
