// Call detection and the call prompt: the window table, the detector on a stepping clock, and
// the prompt's rules.
#include "calls/calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calls/calls_module.h"
#include "unit/app_fixture.h"
#include "unit/call_scenes.h"

namespace talven::calls {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(ClassifyWindow, Table) {
  struct Case {
    const char* process;
    const char* title;
    std::optional<std::string_view> app;
  } cases[] = {
      {"Zoom.exe", "Zoom Meeting", kZoom},
      {"Zoom.exe", "Zoom", std::nullopt},
      {"Zoom.exe", "  Meeting ID 123 \t", kZoom},
      {"zoom", "Zoom Webinar", kZoom},
      {"Zoom.exe", "\u00A0\u3000Zoom meeting", kZoom},  // Unicode white space trimmed
      {"ms-teams.exe", "Reunión de equipo", kTeams},
      {"ms-teams.exe", "REUNIÃO semanal", kTeams},  // Unicode lower-casing
      {"Teams.exe", "Chat | Anna", std::nullopt},
      {"teams.exe", "Call with Anna", kTeams},
      {"MS-TEAMS.EXE.EXE", "Besprechung", kTeams},  // ".exe" as often as it ends the name
      {"teams.exe.", "Call", std::nullopt},
      {"chrome.exe", "Meet - abc-defg-hij", kMeet},
      {"chrome.exe", "Meet: Weekly sync", kMeet},
      {"chrome.exe", "Meet  |  x", kMeet},
      {"chrome", "Meet \u2013 abc-defg-hij", kMeet},       // Chrome's own title: an en dash
      {"chrome", "Meet\u00a0\u2013 abc-defg-hij", kMeet},  // after a no-break space
      {"chrome", "Meet \u2014 Weekly sync", kMeet},        // an em dash
      {"chrome", "Meet \u2013", std::nullopt},
      {"chrome", "Meet", std::nullopt},
      {"chrome", "Meet \u2012 abc", std::nullopt},  // a figure dash is not one of them
      {"chrome", "Meet \u2013\u00a0", std::nullopt},
      {"msedge.exe", "https://meet.google.com/abc-defg-hij - Edge", kMeet},
      {"chrome.exe", "meet - abc", std::nullopt},  // the title form is case-sensitive
      {"chrome.exe", "Meet | \t ", std::nullopt},
      {"chrome.exe", "Meet -", std::nullopt},
      {"chrome.exe", "Meeting notes - Docs", std::nullopt},
      {"chrome.exe", "Meetx - abc", std::nullopt},
      {"firefox.exe", "Webex meeting", std::nullopt},  // browsers only yield Meet
      {"CiscoCollabHost.exe", "Cisco Webex", kWebex},
      {"atmgr.exe", "Meeting", kWebex},
      {"webexhost.exe", "Webex meeting", std::nullopt},  // no prefix matching
      {"Zoom.exe", "", std::nullopt},
      {"", "Zoom Meeting", std::nullopt},
      {"zoom.exe", "\xFF\xFEZoom Meeting", std::nullopt},  // invalid UTF-8 is not white space
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_window(c.process, c.title), c.app) << c.process << " | " << c.title;
}

// Recorders as the sound system reports them.
Recorder exe(const char* executable, std::uint32_t pid = 100) {
  Recorder r;
  r.pid = pid;
  r.executable = executable;
  return r;
}
RecordingState mic(std::vector<Recorder> recorders) { return {true, std::move(recorders)}; }

TEST(CallsIn, RecordersAndTitlesTogether) {
  Recorder flatpak_zoom;  // a sandboxed pid, and a binary name from inside the sandbox
  flatpak_zoom.pid = 2;
  flatpak_zoom.executable = "zoom.real";
  flatpak_zoom.app_id = "us.zoom.Zoom";
  Recorder named_only;
  named_only.app_name = "ZOOM VoiceEngine";
  Recorder new_teams_helper = exe("msedgewebview2.exe");
  new_teams_helper.host_executable = "ms-teams.exe";
  Recorder other_webview = exe("msedgewebview2.exe");
  other_webview.host_executable = "olk.exe";
  Recorder own = exe("chromium");  // our web engine, reported under Chromium's name
  own.own = true;
  Recorder wayland_firefox = exe("firefox-esr");
  wayland_firefox.stream_name = "Meet \u2013 abc-defg-hij";
  const WindowEntry meet_landing{"chrome", "Meet - Google Chrome", true};
  const WindowEntry meet_code{"chrome", "abc-defg-hij - Google Chrome", true};
  const WindowEntry teams_web{"msedge.exe", "Weekly sync | Microsoft Teams - Edge", true};
  const WindowEntry webex_app{"CiscoCollabHost.exe", "Webex", true};
  struct Case {
    const char* what;
    std::vector<WindowEntry> windows;
    std::optional<RecordingState> recording;
    std::set<std::string_view> calls;
  } cases[] = {
      {"a meeting app recording, no window", {}, mic({exe("zoom")}), {kZoom}},
      {"its Windows name", {}, mic({exe("Zoom.exe")}), {kZoom}},
      {"the new Teams client", {}, mic({exe("ms-teams.exe")}), {kTeams}},
      {"the new Teams client through its web engine", {}, mic({new_teams_helper}), {kTeams}},
      {"another program's web engine", {}, mic({other_webview}), {}},
      {"the classic Teams client", {}, mic({exe("Teams.exe")}), {kTeams}},
      {"Webex's meeting process", {}, mic({exe("atmgr.exe")}), {kWebex}},
      {"a sandboxed app by its app id", {}, mic({flatpak_zoom}), {kZoom}},
      {"an app by its application name", {}, mic({named_only}), {kZoom}},
      {"a recorder of no meeting app", {}, mic({exe("audacity")}), {}},
      {"our own recorder", {meet_landing}, mic({own}), {}},
      {"a browser with the mic and no service window",
       {{"chrome", "Sound recorder - Google Chrome", true}},
       mic({exe("chromium")}),
       {}},
      {"Meet's landing page without the mic", {meet_landing}, mic({}), {}},
      {"Meet's landing page with the browser's mic",
       {meet_landing},
       mic({exe("chromium")}),
       {kMeet}},
      {"another browser holds the mic", {meet_landing}, mic({exe("firefox")}), {}},
      {"a Meet code, no mic", {meet_code}, mic({}), {kMeet}},
      {"a Meet address with a code",
       {{"firefox", "meet.google.com/abc-defg-hij", true}},
       mic({}),
       {kMeet}},
      {"a Meet address without one", {{"firefox", "meet.google.com/landing", true}}, mic({}), {}},
      {"not a code: capitals",
       {{"chrome", "ABC-DEFG-HIJ - Google Chrome", true}},
       mic({exe("chrome")}),
       {}},
      {"not a code: longer",
       {{"chrome", "abc-defg-hijk - Google Chrome", true}},
       mic({exe("chrome")}),
       {}},
      {"Teams on the web with the mic", {teams_web}, mic({exe("msedge.exe")}), {kTeams}},
      {"Teams on the web without", {teams_web}, mic({}), {}},
      {"Webex's messaging window, mic elsewhere", {webex_app}, mic({exe("chrome")}), {}},
      {"Webex's messaging window with its mic",
       {webex_app},
       mic({exe("CiscoCollabHost.exe")}),
       {kWebex}},
      {"Zoom's meeting window, no mic", {{"zoom", "Zoom Meeting", true}}, mic({}), {kZoom}},
      {"a Teams chat that mentions a call",
       {{"ms-teams.exe", "Calls | Microsoft Teams", true}},
       mic({}),
       {}},
      {"a hidden call window", {{"zoom", "Zoom Meeting", false}}, mic({}), {}},
      {"a stream named after a Meet page (a Wayland browser)", {}, mic({wayland_firefox}), {kMeet}},
      {"two calls at once", {meet_code}, mic({exe("zoom"), exe("chrome")}), {kZoom, kMeet}},
      // No input device, or no answer from the sound system: the titles alone, as always.
      {"no input device",
       {meet_landing, {"ms-teams", "Calls | Microsoft Teams", true}},
       RecordingState{false, {}},
       {kMeet, kTeams}},
      {"no sound system", {meet_landing}, std::nullopt, {kMeet}},
      {"no input device, a Meet code", {meet_code}, RecordingState{false, {}}, {kMeet}},
  };
  for (const auto& c : cases) EXPECT_EQ(calls_in(c.windows, c.recording), c.calls) << c.what;
}

TEST(RecordingProgram, HostileNames) {
  const std::string huge(1 << 20, 'z');
  const std::string zoom_nul("zoom\0x", 6);
  struct Case {
    std::string executable, app_name, app_id, host;
    RecordingProgram program;
  } cases[] = {
      {"", "", "", "", {}},
      {huge, huge, huge, "", {}},
      {"\xFF\xFE", "\xC0\x80zoom", "", "", {}},
      {zoom_nul, "", "", "", {}},  // no name cut at a NUL
      {"ZOOM.EXE.exe", "", "", "", {kZoom, std::nullopt}},
      {" zoom", "", "", "", {}},  // names match whole
      {"zoomx", "", "", "", {}},
      {"", "", "", "chromium", {std::nullopt, "chrome"}},  // a host's name decides
      {"zoom", "", "", "unknown-host", {}},                //   even when unknown
      {"firefox-esr", "", "", "", {std::nullopt, "firefox"}},
      {"", "", "org.chromium.Chromium", "", {std::nullopt, "chrome"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.executable = c.executable;
    r.app_name = c.app_name;
    r.app_id = c.app_id;
    r.host_executable = c.host;
    EXPECT_EQ(recording_program(r), c.program) << c.executable.substr(0, 40);
  }
}

// Recall and false alarms on the labelled scenes, for the window-title rule alone and for the
// rule that also hears who records. A call scene counts as caught when exactly its service is
// found; a scene without a call raises a false alarm when anything is.
TEST(LabelledScenes, RecallAndFalseAlarms) {
  struct Figures {
    int calls = 0, caught = 0, quiet = 0, alarms = 0;
    double recall() const { return calls ? static_cast<double>(caught) / calls : 0; }
    double false_alarms() const { return quiet ? static_cast<double>(alarms) / quiet : 0; }
  };
  const auto titles_only = [](const scenes::Scene& s) {
    std::set<std::string_view> found;
    for (const WindowEntry& w : s.windows)
      if (const auto app = classify_window(w.process_file, w.title)) found.insert(*app);
    return found;
  };
  const auto with_recorders = [](const scenes::Scene& s) {
    return calls_in(s.windows, s.recording);
  };
  Figures before, after;
  const auto score = [](Figures& f, const scenes::Scene& s, const std::set<std::string_view>& found,
                        const char* rule) {
    const bool right = s.call ? found == std::set<std::string_view>{*s.call} : found.empty();
    if (s.call) {
      ++f.calls;
      f.caught += right;
    } else {
      ++f.quiet;
      f.alarms += !right;
    }
    if (!right) std::printf("  %s is wrong on: %s\n", rule, s.what);
    return right;
  };
  std::set<std::string> wrong;
  const auto all = scenes::labelled_scenes();
  for (const scenes::Scene& s : all) {
    score(before, s, titles_only(s), "window titles only");
    if (!score(after, s, with_recorders(s), "with recorders")) wrong.insert(s.what);
  }
  std::printf("%zu scenes (%d calls, %d without)\n", all.size(), after.calls, after.quiet);
  std::printf("window titles only: recall %.1f %% (%d/%d), false alarms %.1f %% (%d/%d)\n",
              100 * before.recall(), before.caught, before.calls, 100 * before.false_alarms(),
              before.alarms, before.quiet);
  std::printf("with recorders:     recall %.1f %% (%d/%d), false alarms %.1f %% (%d/%d)\n",
              100 * after.recall(), after.caught, after.calls, 100 * after.false_alarms(),
              after.alarms, after.quiet);
  EXPECT_GE(after.recall(), 0.9);
  // What no signal here tells apart: a meeting named only by its own name in a browser, a
  // browser without a window we can read, and a browser whose recording tab is not the one that
  // names the service.
  EXPECT_EQ(wrong, (std::set<std::string>{
                       "Meet in Chrome, the meeting's name as title [meet-titles]",
                       "Meet in a Wayland-native Chrome: no window listed [meet-titles]",
                       "voice typing in Chrome while Meet's landing page is open in another "
                       "Chrome window [gdocs] [meet-titles]"}));
}

TEST(CallTracker, OffersOnlyWhatIsNewSinceThePreviousPoll) {
  const WindowEntry zoom{"Zoom.exe", "Zoom Meeting", true};
  const WindowEntry zoom2{"zoom", "Meeting 2", true};
  const WindowEntry teams{"Teams.exe", "Call", true};
  CallTracker tracker;
  const auto poll = [&](std::vector<WindowEntry> windows) {
    return tracker.poll(calls_in(windows, std::nullopt));
  };
  EXPECT_THAT(poll({zoom, zoom2}), ElementsAre(kZoom));  // two windows, one offer
  EXPECT_THAT(poll({zoom, teams}), ElementsAre(kTeams));
  EXPECT_THAT(poll({zoom, teams}), IsEmpty());
  EXPECT_THAT(poll({teams}), IsEmpty());
  EXPECT_THAT(poll({teams, zoom}), ElementsAre(kZoom));  // back again: offered again
}

TEST(PromptPosition, InsetFromTheWorkAreasCorner) {
  const Rect work{0, 0, 1920, 1040};
  EXPECT_EQ(prompt_position(work, 1.0), std::make_pair(1920 - 360, 1040 - 186));
  EXPECT_EQ(prompt_position(work, 1.5), std::make_pair(1920 - 540, 1040 - 279));
  EXPECT_EQ(prompt_position({-1920, 100, 1920, 1000}, 1.25), std::make_pair(-450, 868));
  // An absurd scale saturates instead of wrapping around.
  EXPECT_EQ(prompt_position({2147483000, 0, 2000, 100}, 1e12), std::make_pair(1353, -2147483547));
}

class CallsTest : public shell::testing_app::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    desktop.monitor_list = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.5, true}};
    // The main window, without the rest of start-up (whose watchdog would sleep on the clock).
    desktop.windows["main"] = {};
  }
  CallsModule& calls() { return *app->find_module<CallsModule>(); }
  std::vector<std::string> created() {
    std::vector<std::string> out;
    for (const auto& c : desktop.calls())
      if (c.starts_with("create prompt")) out.push_back(c.substr(14));
    return out;
  }
};

TEST_F(CallsTest, DetectorOffersNewCallsEveryFourSecondsAndStops) {
  windows.set({{"Zoom.exe", "Zoom Meeting", true}, {"explorer.exe", "Downloads", true}});
  calls().start();                          // the start-up step: "detectCalls" is on by default
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the detector after its first poll
  ui.run_all();
  EXPECT_THAT(created(), ElementsAre("talven-local://app/prompt.html?app=zoom&lang=en"));
  const WindowOptions& o = desktop.windows.at("prompt").options;
  EXPECT_EQ(o.position, std::make_pair(1380, 761));
  EXPECT_FALSE(o.focus);
  // Built hidden, placed, and shown once its page has loaded, not before.
  EXPECT_FALSE(o.visible);
  EXPECT_FALSE(desktop.windows.at("prompt").visible);
  ASSERT_TRUE(o.hooks.loaded);
  o.hooks.loaded(true);
  EXPECT_TRUE(desktop.windows.at("prompt").visible);
  // A later load of the same prompt does not bring it back once it was put away.
  desktop.windows.at("prompt").visible = false;
  o.hooks.loaded(true);
  EXPECT_FALSE(desktop.windows.at("prompt").visible);
  EXPECT_TRUE(o.always_on_top && o.skip_taskbar && o.transparent && !o.frame && !o.resizable);
  EXPECT_TRUE(o.capture_excluded);
  EXPECT_FALSE(o.hooks.navigation("https://www.talven.app/"));

  // Still open at the next polls: nothing new. A Teams call appears: the Zoom prompt gives way.
  clock.advance(kPollInterval);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  windows.set({{"Zoom.exe", "Zoom Meeting", true}, {"ms-teams", "Meeting | Team", true}});
  clock.advance(kPollInterval);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ui.run_all();
  EXPECT_THAT(created(), ElementsAre("talven-local://app/prompt.html?app=zoom&lang=en",
                                     "talven-local://app/prompt.html?app=teams&lang=en"));
  EXPECT_EQ(windows.polls, 3);

  // Switched off: the thread ends at once, however long its sleep had to run.
  calls().set_call_detection(false);
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_FALSE(app->state().detector_stop.lock()->has_value());
  EXPECT_FALSE(prefs::load_prefs(folders).detect_calls);
}

TEST_F(CallsTest, AWokenPollComesNoSoonerThanTheGapAfterTheLastPoll) {
  recorders.set_input_devices(true);
  calls().start();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(recorders.wait_for_watches(1));
  // Zoom starts recording the moment after a poll: the detector rests out the gap first.
  const int asked = recorders.asked_count();
  recorders.open(exe("zoom", 43));
  ASSERT_TRUE(fakes::eventually([&] { return clock.sleeps_taken().back() == kWokenPollGap; }));
  clock.advance(kWokenPollGap - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(recorders.asked_count(), asked);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(fakes::eventually([&] { return recorders.asked_count() > asked; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ui.run_all();
  EXPECT_THAT(created(), ElementsAre("talven-local://app/prompt.html?app=zoom&lang=en"));
  // Then it sleeps until its next poll as ever, not once more for the gap.
  EXPECT_EQ(clock.sleeps_taken().back(), kPollInterval);
  calls().set_call_detection(false);
}

TEST_F(CallsTest, ARecorderOpeningOrClosingWakesTheDetectorAtOnce) {
  recorders.set_input_devices(true);
  windows.set({{"chrome", "Meet - Google Chrome", true}});  // the landing page: no call yet
  calls().start();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(recorders.wait_for_watches(1));
  const std::int64_t start_ms = clock.mono_ms();
  // Each change brings one poll at once, after which the detector sleeps again.
  const auto polled_after = [&](auto change) {
    clock.advance(kWokenPollGap);  // a moment after the last poll
    const int asked = recorders.asked_count();
    change();
    ASSERT_TRUE(fakes::eventually([&] { return recorders.asked_count() > asked; }));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    ui.run_all();
  };

  // The service's page in our own web engine takes the microphone: looked at, not a call.
  Recorder own = exe("QtWebEngineProcess", 7);
  own.own = true;
  polled_after([&] { recorders.open(own); });
  EXPECT_THAT(created(), IsEmpty());
  EXPECT_FALSE(calls().call_in_progress());

  // The browser showing Meet's page joins: a Meet call, offered without waiting for the poll.
  polled_after([&] { recorders.open(exe("chromium", 42)); });
  EXPECT_THAT(created(), ElementsAre("talven-local://app/prompt.html?app=meet&lang=en"));
  EXPECT_LT(clock.mono_ms() - start_ms, kPollInterval.count());  // long before the poll
  EXPECT_TRUE(calls().call_in_progress());

  // It leaves: the window is still there, the call is not.
  polled_after([&] { recorders.close(42); });
  EXPECT_FALSE(calls().call_in_progress());
  // Zoom starts recording, with no window at all.
  polled_after([&] { recorders.open(exe("zoom", 43)); });
  EXPECT_THAT(created(), ElementsAre("talven-local://app/prompt.html?app=meet&lang=en",
                                     "talven-local://app/prompt.html?app=zoom&lang=en"));
  EXPECT_LT(clock.mono_ms() - start_ms, kPollInterval.count());  // long before the poll

  // Switched off, the detector gives up its watch.
  calls().set_call_detection(false);
  EXPECT_EQ(recorders.watches(), 0u);
}

TEST_F(CallsTest, WithoutAnInputDeviceTheTitlesDecide) {
  windows.set({{"chrome", "Meet - Google Chrome", true}});
  EXPECT_TRUE(calls().call_in_progress());  // the window-title rule, as before
  recorders.set_input_devices(true);
  EXPECT_FALSE(calls().call_in_progress());  // a microphone nobody in Meet holds
  recorders.unreachable = true;
  EXPECT_TRUE(calls().call_in_progress());
}

TEST_F(CallsTest, SwitchingOnTwiceLeavesOneDetector) {
  ui.serve_in_background();
  EXPECT_TRUE(call("main", "https://www.talven.app/", "detect_calls_set", {{"on", true}}).value);
  EXPECT_TRUE(call("main", "https://www.talven.app/", "detect_calls_set", {{"on", true}}).value);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.sleepers(), 1);
  EXPECT_EQ(call("main", "https://www.talven.app/", "detect_calls_set", {{"on", false}}).value,
            false);
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_EQ(call("main", "https://www.talven.app/", "detect_calls_get").value, false);
  EXPECT_EQ(
      call("prompt", "talven-local://app/prompt.html", "detect_calls_set", {{"on", true}}).error,
      "not allowed: detect_calls_set is not permitted for this page");
}

TEST_F(CallsTest, OfferedOncePerFifteenMinutesAndNeverDuringASession) {
  calls().offer_prompt(kZoom);
  calls().prompt_choose("later");
  ui.run_all();
  EXPECT_FALSE(desktop.has_window("prompt"));
  clock.advance(std::chrono::seconds(899));
  calls().offer_prompt(kZoom);
  EXPECT_EQ(created().size(), 1u);
  clock.advance(std::chrono::seconds(1));
  calls().offer_prompt(kZoom);
  EXPECT_EQ(created().size(), 2u);
  app->set_session_active(true);  // closes the prompt
  ui.run_all();
  EXPECT_FALSE(desktop.has_window("prompt"));
  calls().offer_prompt(kWebex);
  EXPECT_EQ(created().size(), 2u);
  app->set_session_active(false);
  desktop.close("main");
  calls().offer_prompt(kWebex);
  EXPECT_EQ(created().size(), 2u);
}

TEST_F(CallsTest, ChoosingOpensTheServiceWithTheCall) {
  struct Case {
    const char* choice;
    const char* window;
    std::vector<std::string> navigated;
  } cases[] = {
      {"interview", "prompt", {"https://www.talven.app/?start=interview&call=zoom"}},
      {"meeting", "prompt", {"https://www.talven.app/?start=meeting&call=zoom"}},
      {"later", "prompt", {}},
      {"Interview", "prompt", {}},
      {"interview", "signin", {}},  // refused: the prompt stays
  };
  for (const auto& c : cases) {
    app->state().prompt_shown_at.lock()->clear();
    calls().offer_prompt(kZoom);
    ASSERT_TRUE(desktop.has_window("prompt"));
    const auto before = desktop.calls().size();
    ui.serve_in_background();
    const auto r = call(c.window, "talven-local://app/" + std::string(c.window) + ".html",
                        "prompt_choose", {{"choice", c.choice}});
    ASSERT_TRUE(fakes::eventually([&] { return ui.pending() == 0; }));
    ui.stop_serving();
    std::vector<std::string> navigated;
    const auto all = desktop.calls();
    desktop.close("signin");
    for (auto it = all.begin() + static_cast<long>(before); it != all.end(); ++it)
      if (it->starts_with("navigate main ")) navigated.push_back(it->substr(14));
    EXPECT_EQ(navigated, c.navigated) << c.choice << " from " << c.window;
    EXPECT_EQ(desktop.has_window("prompt"), std::string(c.window) != "prompt") << c.choice;
    if (std::string(c.window) != "prompt") {
      EXPECT_EQ(r.error, "not allowed");
    }
    if (!c.navigated.empty()) {
      EXPECT_EQ(all.back(), "focus main");
    }
    desktop.close("prompt");
  }
}

TEST_F(CallsTest, CallInProgress) {
  app->state().preferences.lock()->detect_calls = false;
  windows.set({{"Zoom.exe", "Zoom Meeting", true}});
  EXPECT_FALSE(calls().call_in_progress());  // detection off, no session
  EXPECT_FALSE(app->state().call_seen_at.get());
  app->state().session_active = true;
  EXPECT_TRUE(calls().call_in_progress());
  const auto seen = app->state().call_seen_at.get();
  ASSERT_TRUE(seen);
  app->state().session_active = false;
  app->state().preferences.lock()->detect_calls = true;
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(calls().call_in_progress());
  EXPECT_GT(*app->state().call_seen_at.get(), *seen);
  windows.set({{"Zoom.exe", "Zoom", true}, {"Zoom.exe", "Zoom Meeting", false}});
  EXPECT_FALSE(calls().call_in_progress());
}

// The call chosen at the prompt narrows the capture of that session only: once it ends, a
// session started by hand names no program, and every output device is captured.
TEST_F(CallsTest, ThePromptsCallIsForgottenWhenItsSessionEnds) {
  app->state().preferences.lock()->detect_calls = false;
  windows.set({{"Zoom.exe", "Zoom Meeting", true}});
  recorders.set_input_devices(true);
  Recorder zoom = exe("Zoom.exe", 43);
  zoom.tree_root = 43;
  recorders.open(zoom);
  struct Case {
    const char* what;
    bool ended_before;  // the prompt's session ended before this capture started
    bool named;
  } cases[] = {
      {"the prompt's session", false, true},
      {"a session started by hand after it", true, false},
  };
  *app->state().call_app.lock() = std::string(kZoom);
  app->set_session_active(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ended_before) {
      app->set_session_active(false);
      app->set_session_active(true);
    }
    const auto finder = calls().call_program_finder();
    const auto program = finder();
    EXPECT_EQ(program.has_value(), c.named);
    if (program) {
      EXPECT_EQ(program->roots, std::vector<std::uint32_t>{43});
    }
  }
  app->set_session_active(false);
  ui.run_all();
}


}  // namespace
}  // namespace talven::calls
