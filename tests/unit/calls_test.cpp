// Call detection and the call prompt: the window table, the detector on a stepping clock, and
// the prompt's rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calls/calls.h"
#include "calls/calls_module.h"
#include "unit/app_fixture.h"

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
      {"ms-teams.exe", "REUNIÃO semanal", kTeams},      // Unicode lower-casing
      {"Teams.exe", "Chat | Anna", std::nullopt},
      {"teams.exe", "Call with Anna", kTeams},
      {"MS-TEAMS.EXE.EXE", "Besprechung", kTeams},     // ".exe" as often as it ends the name
      {"teams.exe.", "Call", std::nullopt},
      {"chrome.exe", "Meet - abc-defg-hij", kMeet},
      {"chrome.exe", "Meet: Weekly sync", kMeet},
      {"chrome.exe", "Meet  |  x", kMeet},
      {"chrome", "Meet \u2013 abc-defg-hij", kMeet},          // Chrome's own title: an en dash
      {"chrome", "Meet\u00a0\u2013 abc-defg-hij", kMeet},     // after a no-break space
      {"chrome", "Meet \u2014 Weekly sync", kMeet},           // an em dash
      {"chrome", "Meet \u2013", std::nullopt},
      {"chrome", "Meet", std::nullopt},
      {"chrome", "Meet \u2012 abc", std::nullopt},            // a figure dash is not one of them
      {"chrome", "Meet \u2013\u00a0", std::nullopt},
      {"msedge.exe", "https://meet.google.com/abc-defg-hij - Edge", kMeet},
      {"chrome.exe", "meet - abc", std::nullopt},       // the title form is case-sensitive
      {"chrome.exe", "Meet | \t ", std::nullopt},
      {"chrome.exe", "Meet -", std::nullopt},
      {"chrome.exe", "Meeting notes - Docs", std::nullopt},
      {"chrome.exe", "Meetx - abc", std::nullopt},
      {"firefox.exe", "Webex meeting", std::nullopt},   // browsers only yield Meet
      {"CiscoCollabHost.exe", "Cisco Webex", kWebex},
      {"atmgr.exe", "Meeting", kWebex},
      {"webexhost.exe", "Webex meeting", std::nullopt}, // no prefix matching
      {"Zoom.exe", "", std::nullopt},
      {"", "Zoom Meeting", std::nullopt},
      {"zoom.exe", "\xFF\xFEZoom Meeting", std::nullopt},  // invalid UTF-8 is not white space
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_window(c.process, c.title), c.app) << c.process << " | " << c.title;
}

TEST(CallTracker, OffersOnlyWhatIsNewSinceThePreviousPoll) {
  const WindowEntry zoom{"Zoom.exe", "Zoom Meeting", true};
  const WindowEntry zoom2{"zoom", "Meeting 2", true};
  const WindowEntry teams{"Teams.exe", "Call", true};
  CallTracker tracker;
  EXPECT_THAT(tracker.poll({zoom, zoom2}), ElementsAre(kZoom));  // two windows, one offer
  EXPECT_THAT(tracker.poll({zoom, teams}), ElementsAre(kTeams));
  EXPECT_THAT(tracker.poll({zoom, teams}), IsEmpty());
  EXPECT_THAT(tracker.poll({teams}), IsEmpty());
  EXPECT_THAT(tracker.poll({teams, zoom}), ElementsAre(kZoom));  // back again: offered again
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
  calls().start();  // the start-up step: "detectCalls" is on by default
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

TEST_F(CallsTest, SwitchingOnTwiceLeavesOneDetector) {
  ui.serve_in_background();
  EXPECT_TRUE(call("main", "https://www.talven.app/", "detect_calls_set", {{"on", true}}).value);
  EXPECT_TRUE(call("main", "https://www.talven.app/", "detect_calls_set", {{"on", true}}).value);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.sleepers(), 1);
  EXPECT_EQ(call("main", "https://www.talven.app/", "detect_calls_set", {{"on", false}}).value, false);
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_EQ(call("main", "https://www.talven.app/", "detect_calls_get").value, false);
  EXPECT_EQ(call("prompt", "talven-local://app/prompt.html", "detect_calls_set", {{"on", true}}).error,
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

}  // namespace
}  // namespace talven::calls
