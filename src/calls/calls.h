#pragma once
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"
#include "platform/recorders.h"
#include "platform/window_list.h"

// Call detection: which meeting application has a call going on, from the programs that hold a
// microphone and the computer's top-level windows.
namespace talven::calls {

// Call application identifiers.
inline constexpr std::string_view kZoom = "zoom";
inline constexpr std::string_view kTeams = "teams";
inline constexpr std::string_view kMeet = "meet";
inline constexpr std::string_view kWebex = "webex";

// The backstop poll; a recording stream that opens or closes wakes the detector sooner.
inline constexpr std::chrono::milliseconds kPollInterval{4000};
// The least time between a poll and one woken by a recording stream: a program that opens and
// closes streams in a loop must not keep the detector polling without a rest.
inline constexpr std::chrono::milliseconds kWokenPollGap{250};

// The call application a window belongs to, from its process's file name and its title; none
// for any other window. The window-title rule alone, as used on a computer without any input
// device. Pure.
std::optional<std::string_view> classify_window(std::string_view process_file,
                                                std::string_view title);

// What a window's title tells of a call, for the rule that also knows who records.
struct TitleMatch {
  std::string_view app;
  // The title shows only during a call ("Zoom Meeting", a Meet code). Otherwise it also shows
  // outside calls (Meet's landing page, Webex's messaging window, any Teams chat that mentions
  // a call) and counts only while its program records.
  bool call_only = false;
  bool operator==(const TitleMatch&) const = default;
};
std::optional<TitleMatch> match_title(std::string_view process_file, std::string_view title);

// A recording program as the rule knows it: a meeting application (its identifier), a browser
// (its canonical stem, "chrome", "firefox"...), or neither.
struct RecordingProgram {
  std::optional<std::string_view> meeting_app;
  std::optional<std::string_view> browser;
  bool operator==(const RecordingProgram&) const = default;
};
RecordingProgram recording_program(const Recorder& recorder);

// The applications with a call going on, each once:
// - a meeting application that records is in a call, whatever its windows say;
// - a browser that records is in a call of the service one of its windows (or its recording
//   stream's name) names;
// - a title that only a call shows counts without a recorder;
// - this program's own recorders never count;
// - without any input device (or without an answer from the sound system) the window-title
//   rule decides, with the titles only a call shows.
// Windows not visible do not count.
std::set<std::string_view> calls_in(const std::vector<WindowEntry>& windows,
                                    const std::optional<RecordingState>& recording);

// The recorders the rule above counts for a call of `app`: the meeting application's own, or a
// browser's whose stream or one of whose windows names the service. Never this program's own.
std::vector<Recorder> call_recorders(const std::vector<WindowEntry>& windows,
                                     const RecordingState& recording, std::string_view app);

// The program whose sound is the call's: the process trees of `recorders` and the app ids of
// the sandboxed ones. None when no recorder identifies any process (this program's own never
// do).
std::optional<SoundProgram> sound_program_of(const std::vector<Recorder>& recorders);

// One detector's memory between polls: which applications had a call last time.
class CallTracker {
 public:
  // The applications whose call is new since the previous poll (all of them at the first).
  std::vector<std::string_view> poll(const std::set<std::string_view>& now);

 private:
  std::set<std::string_view> previous_;
};

}  // namespace talven::calls
