// The call's program for call audio: the process-tree rule and which recorders count for a call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "calls/calls.h"
#include "platform/recorders.h"
#include "platform/silent_capture.h"

namespace talven {
namespace {

using testing::ElementsAre;

// Checks with hand-built tables how call audio is traced from recorders to the program to capture,
// and when a capture counts as silent. A process is first walked up to the root of its tree;
// recorders carrying such roots are then filtered by the service of the call, and the recorders
// left are merged into one program of roots, app ids, name and start times. Separately, a rule is
// fed timed looks at captured sound and meter peak, and its answer is compared with the expected
// look. The lookups are lambdas and the times are computed, so no real process table, sound system
// or clock is read.
TEST(ProcessTreeRoot, WalksUpWhileTheParentRunsTheSameExecutable) {
  // pid -> parent, executable
  const std::map<std::uint32_t, ProcessFacts> table = {
      {1, {0, "/sbin/init"}},
      {100, {1, "/usr/bin/bash"}},
      // A browser: main process, its zygote and the audio service below it.
      {200, {100, "/usr/lib/chromium/chromium"}},
      {210, {200, "/usr/lib/chromium/chromium"}},
      {220, {210, "/usr/lib/chromium/chromium"}},
      // A meeting app started by the browser: a tree of its own.
      {300, {220, "/opt/zoom/zoom"}},
      {310, {300, "/opt/zoom/zoom"}},
      // A loop in the links (a table read while pids were reused).
      {400, {401, "/usr/bin/loop"}},
      {401, {400, "/usr/bin/loop"}},
      // A parent that cannot be read.
      {500, {999, "/usr/bin/orphan"}},
      {600, {1, ""}},
  };
  // Stands in for the system's process lookup. A pid missing from the table gives nullopt, as 999
  // does, so 500 has to stay its own root.
  const auto facts = [&](std::uint32_t pid) -> std::optional<ProcessFacts> {
    const auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  // From 220 the walk passes 210 and reaches 200, then stops because the parent 100 runs bash. The
  // looped pair must end rather than cycle: 400 moves up to 401, whose parent was already visited,
  // so 401 is the answer, and the reverse holds from 401.
  struct Case {
    std::uint32_t pid;
    std::uint32_t root;
  } cases[] = {
      {220, 200}, {210, 200}, {200, 200}, {310, 300}, {300, 300}, {100, 100}, {1, 1},
      {400, 401}, {401, 400}, {500, 500}, {600, 600}, {0, 0},     {777, 777},  // not in the table
                                                                               // at all
  };
  for (const auto& c : cases) EXPECT_EQ(process_tree_root(c.pid, facts), c.root) << c.pid;
  // With no lookup function the pid itself comes back, so a caller without process facts still
  // gets a usable root.
  EXPECT_EQ(process_tree_root(220, nullptr), 220u);
}

// The pid is set to root + 5 so that it differs from the tree root; code that took the pid for the
// root would fail the expectations below.
Recorder recorder(std::string executable, std::uint32_t root, std::string app_id = {},
                  std::string stream = {}, bool own = false) {
  Recorder r;
  r.pid = root + 5;
  r.executable = std::move(executable);
  r.app_id = std::move(app_id);
  r.stream_name = std::move(stream);
  r.own = own;
  r.tree_root = root;
  return r;
}

TEST(CallRecorders, TheRecordersTheCallRuleCountsForTheCall) {
  const RecordingState recording{
      true,
      {recorder("zoom", 300), recorder("chrome", 200), recorder("firefox", 800, {}, "Meet - abc"),
       recorder("talven", 50, {}, {}, true), recorder("obs", 900),
       recorder("zoom", 0, "us.zoom.Zoom")}};
  const std::vector<WindowEntry> windows = {{"chrome", "Microsoft Teams - Chat", true},
                                            {"chrome", "Zoom Meeting", false}};
  // Flattens each recorder to "executable@root", which tells the two zoom entries apart. The
  // vectors are compared element by element, so the order of the recording has to be kept too.
  const auto executables = [](const std::vector<Recorder>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.executable + "@" + std::to_string(r.tree_root));
    return out;
  };
  struct Case {
    std::string_view app;
    std::vector<std::string> counted;
  } cases[] = {
      {calls::kZoom, {"zoom@300", "zoom@0"}},  // a hidden window of a browser does not count
      {calls::kTeams, {"chrome@200"}},         // the browser whose window names the service
      {calls::kMeet, {"firefox@800"}},         // the browser whose stream names the page
      {calls::kWebex, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(executables(calls::call_recorders(windows, recording, c.app)), c.counted) << c.app;
}

Recorder started(Recorder r, std::uint64_t start) {
  r.tree_root_start = start;
  return r;
}

// Roots come out sorted and without duplicates: 310, 0, 300, 310 become {300, 310}. A root of 0
// identifies no process, so that recorder adds just its app id, and with no app id either there is
// no program. Start times run parallel to the roots and must move with them when sorted: 310 at
// 9000 and 300 at 7000 give {300, 310} with {7000, 9000}.
TEST(CallRecorders, TheirProgram) {
  struct Case {
    const char* what;
    std::vector<Recorder> recorders;
    std::optional<SoundProgram> program;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"one tree", {recorder("zoom", 300)}, SoundProgram{{300}, {}, "zoom", {0}}},
      {"two recorders of one tree, and a sandboxed one",
       {recorder("zoom", 310), recorder("zoom", 0, "us.zoom.Zoom"), recorder("zoom", 300),
        recorder("zoom", 310)},
       SoundProgram{{300, 310}, {"us.zoom.Zoom"}, "zoom", {0, 0}}},
      {"each root keeps its own start time",
       {started(recorder("zoom", 310), 9000), started(recorder("zoom", 300), 7000)},
       SoundProgram{{300, 310}, {}, "zoom", {7000, 9000}}},
      {"nothing identifies a process", {recorder("zoom", 0)}, std::nullopt},
      {"this program's own never", {recorder("talven", 50, "x", {}, true)}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(calls::sound_program_of(c.recorders), c.program) << c.what;
}

// The host's executable supplies the name, while the root stays the helper's own 4000, since that
// is the tree the sound is to be taken from.
TEST(CallRecorders, AWebEngineHelperIsNamedAfterItsHost) {
  Recorder helper = recorder("msedgewebview2.exe", 4000);
  helper.host_executable = "ms-teams.exe";
  const auto program = calls::sound_program_of({helper});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->name, "ms-teams.exe");
  EXPECT_THAT(program->roots, ElementsAre(4000u));
}

// Looks every 250 ms: (captured sound, meter peak) from one time on.
struct Look {
  bool sound;
  // An empty peak means the meter could not be read, which the rule must keep apart from a
  // readable peak of 0.
  std::optional<float> peak;
};
// Returns the index of the look at which the rule first says yes, look i being at i * 250 ms. The
// loop goes on after that, because the rule may say yes just once per capture and a repeat is
// reported as a failure.
std::optional<int> first_yes(const std::vector<Look>& looks) {
  SilentCaptureRule rule;
  std::optional<int> yes;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const bool said = rule.observe(std::chrono::milliseconds(250 * static_cast<int>(i)),
                                   looks[i].sound, looks[i].peak);
    if (said && yes) ADD_FAILURE() << "said twice, again at look " << i;
    if (said && !yes) yes = static_cast<int>(i);
  }
  return yes;
}
std::vector<Look> repeat(Look look, int times) { return std::vector<Look>(times, look); }
std::vector<Look> operator+(std::vector<Look> a, const std::vector<Look>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first look has no time before it, so 3 s of silent playing are reached at look 12 (12 * 250
// ms). With a pause, looks 0 to 6 give 1.5 s and looks 17 to 23 the other 1.5 s; the step from the
// quiet look 16 to 17 adds nothing, hence 23. Sound at look 11 comes just before the limit and
// settles the matter for good: the 40 silent looks after it would otherwise be enough for a yes.
TEST(SilentCaptureRule, ZerosWhileTheMeterPlays) {
  const Look silent_playing{false, 0.3F}, silent_quiet{false, 0.0F}, sound{true, 0.3F},
      unreadable{false, std::nullopt};
  struct Case {
    const char* what;
    std::vector<Look> looks;
    std::optional<int> yes;  // the look at which the capture counts as silent
  } cases[] = {
      {"3 s of zeros while it plays", repeat(silent_playing, 20), 12},
      {"quiet program: nothing to tell", repeat(silent_quiet, 40), std::nullopt},
      {"pauses do not count, nor reset",
       repeat(silent_playing, 7) + repeat(silent_quiet, 10) + repeat(silent_playing, 10), 23},
      {"sound once: the capture works", repeat(sound, 1) + repeat(silent_playing, 40),
       std::nullopt},
      {"sound later still saves it",
       repeat(silent_playing, 11) + repeat(sound, 1) + repeat(silent_playing, 40), std::nullopt},
      {"a meter that cannot be read tells nothing", repeat(unreadable, 40), std::nullopt},
      {"just under the threshold", repeat(Look{false, 0.001F}, 40), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_yes(c.looks), c.yes) << c.what;
}

// Taken at face value, the 60 s between the first two looks would exceed the 3 s limit at once.
// The jump must not stand for a minute of observed silence, so the rule still says no, also at the
// next regular look.
TEST(SilentCaptureRule, AGapBetweenLooksCountsAsOneLook) {
  SilentCaptureRule rule;
  EXPECT_FALSE(rule.observe(std::chrono::milliseconds(0), false, 0.5F));
  EXPECT_FALSE(rule.observe(std::chrono::milliseconds(60'000), false, 0.5F));  // a stalled reader
  EXPECT_FALSE(rule.observe(std::chrono::milliseconds(60'250), false, 0.5F));
}

}  // namespace
}  // namespace talven
