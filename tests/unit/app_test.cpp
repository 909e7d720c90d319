/*
 * Drives a complete App over fake ports and checks what reaches them: desktop calls, log lines,
 * reports, started programs and the event loop's exit codes. Work posted to the fake UI thread
 * waits until ui.run_all() drains it, or until the thread serves in the background, which tests
 * need when a page call or another thread has to be answered. start_up() builds the main window,
 * and a launcher's action given before it waits for that window to commit a document. Tests that
 * loop over cases with a fresh App call SetUp() again and take the App down themselves, since the
 * fakes outlive it and keep their records.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "diag/diag.h"
#include "diag/panic.h"
#include "fakes/fakes.h"
#include "i18n/i18n.h"
#include "prefs/preferences.h"
#include "modules.h"
#include "shell/app.h"
#include "unit/app_fixture.h"
#include "update/signature.h"

namespace talven::shell {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::Contains;
using testing::IsEmpty;
using testing::HasSubstr;

using fakes::read_file;

using testing_app::AppTest;

// start_up() returns an optional error text, so ASSERT_FALSE means that the start succeeded.
TEST_F(AppTest, StartUpBuildsTheMainWindowThenTheTokenThenTheService) {
  // The two language settings disagree on purpose: the fixture begins with English and the
  // interface language is English too, so the Ukrainian expected below can only come from the
  // locale.
  languages.ui = "en-US";
  languages.loc = "uk-UA";
  ASSERT_FALSE(app->start_up());

  // The order matters: the window starts blank so that the user agent carries the app's token
  // before the first request to the service. Navigating first would send that request without it.
  EXPECT_THAT(desktop.calls(), ElementsAre("create main about:blank", "set_user_agent main",
                                           "navigate main https://www.talven.app/"));
  const WindowOptions& o = desktop.windows.at("main").options;
  EXPECT_EQ(o.title, "TALVEN");
  EXPECT_EQ(std::tie(o.width, o.height, o.min_width, o.min_height),
            std::make_tuple(1240, 820, 860, 560));
  EXPECT_FALSE(o.frame);
  EXPECT_TRUE(o.visible);
  EXPECT_EQ(std::tie(o.background.r, o.background.g, o.background.b, o.background.a),
            std::make_tuple(11, 17, 32, 255));
  EXPECT_TRUE(o.capture_excluded);
  ASSERT_EQ(o.init_scripts.size(), 1u);
  EXPECT_THAT(desktop.windows.at("main").user_agent, testing::EndsWith(" TALVENDesktop/0.4.6"));

  EXPECT_EQ(i18n::current_lang(), i18n::Lang::Uk);
  EXPECT_THAT(log_lines(), ElementsAre(fakes::kStartLine));
  // This marker holds the version while the program runs, and on_exit() removes it. One found at
  // the next start means that the last run never got that far.
  EXPECT_EQ(read_file(log_dir() / "running"), "0.4.6");
  EXPECT_TRUE(report_kinds().empty());

  app->configure_service_webview("main");  // a second configuration adds nothing
  // The browser's own version stands directly before the token, which shows that the token is
  // there once. A second one would end the text the same way but push Chrome/102.0 further left.
  EXPECT_THAT(desktop.windows.at("main").user_agent, testing::EndsWith("Chrome/102.0 TALVENDesktop/0.4.6"));

  app->on_exit_requested();
  app->on_exit();
  EXPECT_FALSE(fs::exists(log_dir() / "running"));
  EXPECT_EQ(log_lines().back(), "exit");
}

TEST_F(AppTest, StartUpAfterAnUncleanExitReportsTheOldLog) {
  // The old log and the marker have to be on disk before start_up(), which looks for them. Each is
  // written by a temporary stream, flushed and closed at the end of its statement.
  fs::create_directories(log_dir());
  { std::ofstream(log_dir() / "talven.log") << "10:00:00Z start 0.4.6 linux\n10:00:01Z last words\n"; }
  { std::ofstream(log_dir() / "running") << "0.4.6"; }
  ASSERT_FALSE(app->start_up());
  ASSERT_EQ(report_kinds(), std::vector<std::string>{"unclean-exit"});
  // The report carries the two lines of the earlier run and nothing of this one, which by now has
  // a start line of its own.
  EXPECT_EQ(Json::parse(http.posts[0].second)["lines"],
            Json({"10:00:00Z start 0.4.6 linux", "10:00:01Z last words"}));
}

// What was saved wins over the system: French is used although the locale is German, and the
// window is left open to capture although a start without saved preferences excludes it.
TEST_F(AppTest, SavedLanguageAndPreferencesAreUsedAtStart) {
  prefs::Prefs saved;
  saved.ui_lang = "fr";
  saved.hide_from_capture = false;
  prefs::save_prefs(folders, saved);
  languages.loc = "de-DE";
  ASSERT_FALSE(app->start_up());
  EXPECT_EQ(i18n::current_lang(), i18n::Lang::Fr);
  EXPECT_FALSE(desktop.windows.at("main").options.capture_excluded);
}

// EXPECT_DEATH runs the panic in a child process, so the test's own process lives on to its
// TearDown(). The App is destroyed first, because the start had set up the reporter that the panic
// must now do without.
TEST_F(AppTest, APanicAfterTheAppIsGoneStillEndsCleanly) {
  ASSERT_FALSE(app->start_up());
  app.reset();
  // Its reporter is gone: the panic path must not use it (AddressSanitizer would see that).
  EXPECT_DEATH(diag::panic("late"), "TALVEN panicked at .*: late");
}

// A window that cannot be created is reported through the returned text, not by an exception or an
// exit code.
TEST_F(AppTest, MainWindowFailureIsAnError) {
  desktop.fail_create = true;
  EXPECT_EQ(app->start_up(), "no window");
}

// A sign-in link can arrive in two ways, in the list present at the start or later through the
// subscription's handler, and both must lead to the same navigation.
TEST_F(AppTest, LinksAtStartAndFromTheSubscription) {
  const std::string token(30, 'T');
  links.start = {"talven://signin?token=" + token};
  ASSERT_FALSE(app->start_up());
  ui.run_all();
  const std::string verify = "navigate main https://www.talven.app/auth/verify?via=app#token=" + token;
  EXPECT_THAT(desktop.calls(), testing::Contains(verify));

  // None of the next three may cause a desktop call: text that is not JSON, an empty list, and a
  // list whose only link is not of the program's scheme.
  const auto before = desktop.calls().size();
  links.handler("not json");
  links.handler("[]");
  links.handler(R"(["https://example.com/"])");
  ui.run_all();
  EXPECT_EQ(desktop.calls().size(), before);
  // The subscription passes its links as the text of a JSON array, unlike the start's plain list.
  links.handler(Json({"talven://signin?token=" + token}).dump());
  ui.run_all();
  // The index is the number of calls before the ignored messages, so this is the first call made
  // since then.
  EXPECT_EQ(desktop.calls()[before], verify);
}

TEST_F(AppTest, QuitWithoutASessionExitsAtOnce) {
  app->quit_app();
  EXPECT_THAT(loop.codes(), ElementsAre(0));
  EXPECT_EQ(ui.pending(), 0u);  // no "app-closing" on its way
}

TEST_F(AppTest, QuitDuringASessionWaitsForThePageToEndIt) {
  // The end of the session is noticed only at a poll: ended at 250 ms, it is seen at 300 ms, the
  // same as an end at exactly 300 ms. With no end at all the wait gives up at 2500 ms and the
  // program exits anyway.
  struct Case {
    std::optional<int> page_ends_after_ms;
    std::int64_t waited_ms;
  } cases[] = {{300, 300}, {250, 300}, {std::nullopt, 2500}};
  for (const auto& c : cases) {
    // Each case gets a new App, so that neither a quit already under way nor the session flag
    // carries over from the case before.
    SetUp();
    ui.serve_in_background();
    // The page must be listening before the quit, and the reply shows that its listener is
    // registered. Otherwise "app-closing" could be sent with nobody to receive it.
    page_sends("main", "https://www.talven.app/", {{"id", 1}, {"op", "listen"}, {"event", "app-closing"}});
    ASSERT_TRUE(reply_to(1));
    app->state().session_active = true;
    const std::int64_t start = clock.mono_ms();
    app->quit_app();
    // The waiter polls every 100 ms; the page ends its session somewhere inside one interval.
    while (loop.codes().empty()) {
      // The clock may move only once the waiter sleeps. Moved earlier, the waiter would start its
      // sleep from the later time and the measured total would be wrong. The second condition
      // covers a waiter that has already finished.
      ASSERT_TRUE(fakes::eventually([&] { return clock.sleepers() == 1 || !loop.codes().empty(); }));
      if (!loop.codes().empty()) break;
      const std::int64_t next = clock.mono_ms() - start + 100;
      // The flag drops before the clock moves, so the poll at `next` already sees it. For 250 ms
      // the steps to 100 and 200 leave it set, and the step to 300 clears it.
      if (c.page_ends_after_ms && next >= *c.page_ends_after_ms) app->state().session_active = false;
      clock.advance(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(loop.codes(), std::vector<int>{0});
    EXPECT_EQ(clock.mono_ms() - start, c.waited_ms);
    // The event travels through the UI thread, so it may arrive after the exit code and has to be
    // waited for.
    ASSERT_TRUE(fakes::eventually([&] { return !delivered_events().empty(); }));
    EXPECT_THAT(delivered_events(), ElementsAre("app-closing"));
    const auto event = transport.deliveries().back().message;
    EXPECT_TRUE(event["payload"].is_null());
    // The UI thread stops before the App goes, so that no queued task runs against a destroyed
    // App. The records are then cleared by hand, because the next case expects exactly one exit
    // code and one event.
    ui.stop_serving();
    app.reset();
    loop.exit_codes.clear();
    transport.delivered.clear();
  }
}

TEST_F(AppTest, ClosingTheMainWindowDuringASessionQuitsInstead) {
  // True lets the window close. Without a session nothing asks the loop to exit yet; that is left
  // to on_main_destroyed().
  EXPECT_TRUE(app->on_main_close_requested());
  EXPECT_TRUE(loop.codes().empty());
  app->state().session_active = true;
  // False keeps the window, and with it the page, alive while the page ends its call; the quit
  // goes on in a thread of its own.
  EXPECT_FALSE(app->on_main_close_requested());
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the quit waiter gives the page time
  EXPECT_TRUE(loop.codes().empty());
  app->state().session_active = false;  // the page ends its call
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(loop.wait_for_exit());
  app->on_main_destroyed();
  // One exit comes from the quit waiter and one from the destroyed window, so asking the loop
  // twice is expected here.
  EXPECT_EQ(loop.codes(), (std::vector<int>{0, 0}));
}

TEST_F(AppTest, SecondStart) {
  ASSERT_FALSE(app->start_up());
  ui.run_all();
  const std::string token(20, '_');
  // The second case's scheme only ends in "talven", so it counts as no link and the window is just
  // raised. The last is a link of the right scheme with an unusable token: it causes no call at
  // all, not even raising the window.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  } cases[] = {
      {{"/usr/bin/talven"}, {"unminimize main", "show main", "focus main"}},
      {{"/usr/bin/talven", "x-talven://signin?token=" + token},
       {"unminimize main", "show main", "focus main"}},
      {{"/usr/bin/talven", "--flag", "talven://signin?token=" + token},
       {"navigate main https://www.talven.app/auth/verify?via=app#token=" + token,
        "unminimize main", "show main", "focus main"}},
      {{"/usr/bin/talven", "talven://signin?token=bad"}, {}},
  };
  for (const auto& c : cases) {
    const auto before = desktop.calls().size();
    app->on_second_start(c.args);
    ui.run_all();
    const auto calls = desktop.calls();
    // Only the calls since `before` are compared, since the desktop's record keeps growing over
    // the start and the earlier cases.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.calls);
    // The arguments are offered to the links whatever becomes of them, the rejected link included.
    EXPECT_EQ(links.offered.back(), c.args);
  }
}

// A launcher's actions (the desktop entry's right-click menu) come as a later start's option.
TEST_F(AppTest, LauncherActionsFromALaterStart) {
  ASSERT_FALSE(app->start_up());
  main_page_committed();
  ui.run_all();
  // Gives just the desktop calls that one later start causes, once the UI thread's queue is empty.
  const auto calls_after = [&](const std::vector<std::string>& args) {
    const auto before = desktop.calls().size();
    app->on_second_start(args);
    ui.run_all();
    const auto calls = desktop.calls();
    return std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end());
  };
  EXPECT_THAT(calls_after({"/usr/bin/talven", "--open"}),
              ElementsAre("unminimize main", "show main", "focus main"));
  EXPECT_THAT(calls_after({"/usr/bin/talven", "--sign-in"}),
              ElementsAre("create signin talven-local://app/signin.html?lang=en"));
  // The same option both opens and closes: the first use creates the overlay and shows it, the
  // second hides it.
  EXPECT_THAT(calls_after({"/usr/bin/talven", "--toggle-overlay"}),
              testing::AllOf(Contains("create overlay about:blank"), Contains("show overlay")));
  EXPECT_THAT(calls_after({"/usr/bin/talven", "--toggle-overlay"}), Contains("hide overlay"));
  // Only the program's own options count, and the first of them; anything else shows the window.
  EXPECT_THAT(calls_after({"/usr/bin/talven", "--OPEN", "--sign-in=1", "--", ""}),
              ElementsAre("unminimize main", "show main", "focus main"));
  EXPECT_TRUE(loop.codes().empty());
  // The first option decides, so the --open behind --quit does not raise the window on the way
  // out.
  EXPECT_THAT(calls_after({"/usr/bin/talven", "--quit", "--open"}), IsEmpty());
  EXPECT_THAT(loop.codes(), ElementsAre(0));
}

// An update held for the exit starts its installer when the person quits. A quit asked for with
// the quit option comes from an installer or uninstaller that is about to replace the files
// itself: starting the held installer then would run two installers at once. The held one stays
// downloaded for the next start.
TEST_F(AppTest, AQuitByTheQuitOptionLeavesAHeldUpdateAlone) {
  enum class Quit { Tray, LaterStart, FirstStart, LaterStartDuringACall };
  struct Case {
    const char* name;
    Quit how;
    bool installs;
  } cases[] = {
      {"the tray's Quit", Quit::Tray, true},
      {"--quit from a later start", Quit::LaterStart, false},
      {"--quit at the first start", Quit::FirstStart, false},
      {"--quit from a later start during a call", Quit::LaterStartDuringACall, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The launcher's and the loop's records are cleared along with the new App, because each case
    // counts starts and exit codes from zero.
    SetUp();
    loop.exit_codes.clear();
    {
      std::lock_guard lock(launcher.mutex);
      launcher.started.clear();
    }
    const fs::path installer = folders.root / "tmp" / "talven-update" / "TALVEN Setup 0.4.7.exe";
    fs::create_directories(installer.parent_path());
    { std::ofstream(installer, std::ios::binary) << "installer bytes"; }
    // The digest is computed from the file just written, so in each case the pending update
    // matches what is on disk and only the way of quitting differs.
    const auto digest = update::sha256_file_hex(installer);
    ASSERT_TRUE(digest.hex);
    *app->state().pending_update.lock() = update::PendingUpdate{"0.4.7", installer, *digest.hex};

    // An action for the first start has to be set before start_up(). It is carried out later, when
    // the page has committed and the queue is run.
    if (c.how == Quit::FirstStart) app->act_after_start(LaunchAction::Quit);
    ASSERT_FALSE(app->start_up());
    switch (c.how) {
      case Quit::Tray:
        app->tray().on_tray_menu("quit");
        break;
      case Quit::LaterStart:
        app->on_second_start({"talven.exe", "--quit"});
        break;
      case Quit::FirstStart:
        main_page_committed();
        ui.run_all();
        break;
      case Quit::LaterStartDuringACall:
        app->state().session_active = true;
        app->on_second_start({"talven.exe", "--quit"});
        // The watchdog, the rest of the start-up's time limit, and the quit waiter, which gives
        // the page its time to end the call.
        ASSERT_TRUE(clock.wait_for_sleepers(3));
        // The quit waiter is among the sleepers by now, so one step of 100 ms is enough for its
        // next poll to see that the call has ended.
        app->state().session_active = false;
        clock.advance(std::chrono::milliseconds(100));
        ASSERT_TRUE(loop.wait_for_exit());
        break;
    }
    ASSERT_THAT(loop.codes(), ElementsAre(0));
    // The fake loop only notes its exit code, so the test makes the exit calls itself, first the
    // request and then the exit. Whether the installer was started is looked at after the request.
    app->on_exit_requested();
    const auto starts = launcher.starts();
    if (c.installs) {
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(starts[0].program, installer);
      EXPECT_THAT(starts[0].arguments, ElementsAre("/S"));
      EXPECT_THAT(log_lines(), Contains("installing 0.4.7 (on quit)"));
    } else {
      EXPECT_THAT(starts, IsEmpty());
      EXPECT_THAT(log_lines(), Contains("update kept for the next start: 0.4.7"));
      // The installer has to stay on disk unchanged, or the next start would have nothing to
      // install.
      EXPECT_EQ(read_file(installer), "installer bytes");
    }
    app->on_exit();
    ui.stop_serving();
    app.reset();
  }
}

// Draining the queue after start_up() is not enough: the action waits for the main window's first
// committed document, and the sign-in window appears only then.
TEST_F(AppTest, ALauncherActionAtTheFirstStartIsDoneOnceTheStartHasFinished) {
  app->act_after_start(LaunchAction::SignIn);
  ASSERT_FALSE(app->start_up());
  ui.run_all();
  EXPECT_FALSE(desktop.has_window("signin"));
  main_page_committed();
  ui.run_all();
  EXPECT_TRUE(desktop.has_window("signin"));
  // The first entry is the program's path and is skipped, "x" is no option, and of the two options
  // left the first one wins.
  EXPECT_EQ(launch_action_in({"talven", "x", "--toggle-overlay", "--quit"}),
            LaunchAction::ToggleOverlay);
  EXPECT_EQ(launch_action_in({"--quit"}), std::nullopt);  // the program's own path
  EXPECT_EQ(launch_action_in({}), std::nullopt);
}

// The start at sign-in: everything runs, the service's page loads, but no window shows or
// takes the focus until the person asks for it.
TEST_F(AppTest, ABackgroundStartBuildsTheMainWindowHiddenAndShowsItWhenAsked) {
  app->act_after_start(LaunchAction::Background);
  ASSERT_FALSE(app->start_up());
  main_page_committed();
  ui.run_all();
  const auto& main = desktop.windows.at("main");
  // options.visible and options.focus are what the window was created with, while main.visible is
  // its state now. Both are checked, since a window created hidden could still have been shown
  // later in the start.
  EXPECT_FALSE(main.options.visible);
  EXPECT_FALSE(main.options.focus);
  EXPECT_FALSE(main.visible);
  EXPECT_THAT(desktop.calls(), Contains("navigate main https://www.talven.app/"));
  EXPECT_EQ(tray.id, "talven");  // the rest of the start ran
  // log_lines() builds a new vector at each call, so the two iterators for the count must come
  // from one kept copy.
  const auto logged = log_lines();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "started in the background"), 1);
  // A show followed by a hide would leave the final state looking right, so the record itself is
  // searched for any call that shows or focuses a window.
  for (const auto& call : desktop.calls()) {
    EXPECT_FALSE(call.starts_with("show ") || call.starts_with("focus ")) << call;
  }

  const auto calls_after = [&](const std::vector<std::string>& args) {
    const auto before = desktop.calls().size();
    app->on_second_start(args);
    ui.run_all();
    const auto calls = desktop.calls();
    return std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end());
  };
  // Another start at sign-in (a second session autostart, the installer's run) changes nothing.
  EXPECT_THAT(calls_after({"/usr/bin/talven", "--background"}), IsEmpty());
  EXPECT_FALSE(desktop.windows.at("main").visible);
  EXPECT_THAT(calls_after({"/usr/bin/talven"}),
              ElementsAre("unminimize main", "show main", "focus main"));
  EXPECT_TRUE(desktop.windows.at("main").visible);
  EXPECT_TRUE(loop.codes().empty());
}

// The counterpart of the background start: with no action set, the window is created visible and
// the log line is absent, so that line tells the two starts apart in a log.
TEST_F(AppTest, AnOrdinaryStartShowsTheMainWindowAndSaysNothingOfTheBackground) {
  ASSERT_FALSE(app->start_up());
  EXPECT_TRUE(desktop.windows.at("main").options.visible);
  EXPECT_THAT(log_lines(), testing::Not(Contains("started in the background")));
}

// The system hands a link over as the one quoted argument "%1"; a link that carries a quote of
// its own splits into more arguments, and none of them may act.
TEST(LaunchArguments, ALinkFirstIsTheWholeStart) {
  using V = std::vector<std::string>;
  // Each case gives the arguments, what is left of them, and the action read from them. The list
  // is cut only when the argument right after the program is a link: the scheme's case does not
  // matter and "talven:" is enough, but "talvenx:" or a bare "talven" is not a link. Options, by
  // contrast, must match exactly, so neither --BACKGROUND nor --background=1 counts.
  struct Case {
    V given;
    V in_effect;
    std::optional<LaunchAction> action;
  } cases[] = {
      {{"talven.exe", "talven://signin?token=x", "--quit", ""},
       {"talven.exe", "talven://signin?token=x"},
       std::nullopt},
      {{"talven.exe", "TALVEN://signin", "--open"},
       {"talven.exe", "TALVEN://signin"},
       std::nullopt},
      {{"talven.exe", "talven:x", "--background"}, {"talven.exe", "talven:x"}, std::nullopt},
      {{"talven.exe", "talven://signin?token=x"},
       {"talven.exe", "talven://signin?token=x"},
       std::nullopt},
      // Not a link of the scheme first: the options are read as ever.
      {{"talven.exe", "talvenx://a", "--quit"},
       {"talven.exe", "talvenx://a", "--quit"},
       LaunchAction::Quit},
      {{"talven.exe", "talven", "--quit"}, {"talven.exe", "talven", "--quit"}, LaunchAction::Quit},
      {{"talven.exe", "--quit", "talven://a"},
       {"talven.exe", "--quit", "talven://a"},
       LaunchAction::Quit},
      {{"talven", "--background"}, {"talven", "--background"}, LaunchAction::Background},
      {{"talven", "--BACKGROUND", "--background=1"},
       {"talven", "--BACKGROUND", "--background=1"},
       std::nullopt},
      {{"talven.exe"}, {"talven.exe"}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string name = c.given.empty() ? "(none)" : c.given.back();
    EXPECT_EQ(arguments_in_effect(c.given), c.in_effect) << name;
    EXPECT_EQ(launch_action_in(c.given), c.action) << name;
  }
}

TEST_F(AppTest, ACraftedLinkCannotQuitTheRunningProgram) {
  ASSERT_FALSE(app->start_up());
  main_page_committed();
  ui.run_all();
  const std::string token(20, 'a');
  // The link talven://signin?token=<token>" --quit " after "%1" is filled in and split.
  app->on_second_start({"talven.exe", "talven://signin?token=" + token, "--quit", ""});
  ui.run_all();
  // The --quit behind the link was dropped before options were read, so nothing asked the loop to
  // exit.
  EXPECT_TRUE(loop.codes().empty());
  // The links get the shortened list too, while the link itself still works and leads to the
  // sign-in page.
  EXPECT_THAT(links.offered.back(), ElementsAre("talven.exe", "talven://signin?token=" + token));
  EXPECT_THAT(desktop.calls(),
              Contains("navigate main https://www.talven.app/auth/verify?via=app#token=" + token));
}

TEST_F(AppTest, SessionFlagLogsChangesAndEndsWithPageLoads) {
  ASSERT_FALSE(app->start_up());
  // An empty entry is enough for the fake desktop to count the window as open. The session's start
  // has to close it.
  desktop.windows["prompt"] = {};
  app->set_session_active(true);
  // Setting the flag again changes nothing and must log nothing: the log below has one line for
  // the start of the session, not two.
  app->set_session_active(true);
  ui.run_all();
  EXPECT_FALSE(desktop.has_window("prompt"));
  EXPECT_TRUE(app->state().session_active);
  EXPECT_TRUE(app->state().call_seen_at.get());
  // Puts a value in place so that the page load has call audio to clear; otherwise the later check
  // would pass without proving anything.
  app->state().call_audio.lock()->emplace();
  app->on_main_page_load();  // a new document ends the session and its call audio
  EXPECT_FALSE(app->state().session_active);
  EXPECT_FALSE(app->state().call_audio.lock()->has_value());
  EXPECT_THAT(log_lines(), ElementsAre(fakes::kStartLine, "session active: true",
                                       "session active: false"));
}

TEST_F(AppTest, RenderProcessFailureIsLoggedAndReported) {
  ASSERT_FALSE(app->start_up());
  app->on_webview_process_failed(3);
  EXPECT_EQ(log_lines().back(), "WebView2 process failed: kind 3");
  // The failure goes both to the log and, as the same line, to the service in a report of its own
  // kind.
  ASSERT_EQ(report_kinds(), std::vector<std::string>{"webview"});
  EXPECT_EQ(Json::parse(http.posts[0].second)["lines"], Json({"WebView2 process failed: kind 3"}));
}

TEST_F(AppTest, ServiceWindowRulesOpenHttpsElsewhereOnly) {
  // The rules are hooks filled into plain window options, so they can be called directly, with
  // neither a start nor a window.
  WindowOptions o;
  app->add_service_page_rules(o);
  // True keeps the navigation in the window. Both example.com addresses are refused, but only the
  // https one is passed on to the browser; the http one goes nowhere.
  EXPECT_TRUE(o.hooks.navigation("https://talven.app/x"));
  EXPECT_FALSE(o.hooks.navigation("https://example.com/"));
  EXPECT_FALSE(o.hooks.navigation("http://example.com/"));
  // The query is matched by case: "overlay=1" on the service's address is not sent to the browser,
  // while "Overlay=1" is treated as an ordinary link and opens there.
  o.hooks.new_window("https://www.talven.app/?overlay=1", true);
  o.hooks.new_window("https://www.talven.app/?Overlay=1", true);
  EXPECT_THAT(opener.opened, ElementsAre("https://example.com/", "https://www.talven.app/?Overlay=1"));
  EXPECT_TRUE(o.hooks.permission("https://www.talven.app/", PagePermission::Microphone));
  EXPECT_FALSE(o.hooks.permission("https://www.talven.app/", PagePermission::Camera));
}

TEST_F(AppTest, OnlyWindowsThePersonAskedForOpenInTheBrowser) {
  WindowOptions o;
  app->add_service_page_rules(o);
  // Only the first target meets both conditions, https and a person's own action. The second and
  // third were opened by script, the third even to the service's own address, and the fourth is
  // http.
  const struct {
    const char* target;
    bool user_initiated;
  } cases[] = {
      {"https://example.com/clicked", true},
      {"https://example.com/scripted", false},
      {"https://www.talven.app/help", false},
      {"http://example.com/clicked", true},
  };
  for (const auto& c : cases) o.hooks.new_window(c.target, c.user_initiated);
  EXPECT_THAT(opener.opened, ElementsAre("https://example.com/clicked"));
}

TEST_F(AppTest, BridgeScriptHasItsPlaceholdersFilled) {
  const std::string script = app->bridge_script();
  // The origins come from the fixture's configuration, in its order, written as a JSON array that
  // is valid script as it stands.
  EXPECT_THAT(script, HasSubstr(R"(var ORIGINS = ["https://www.talven.app","https://talven.app"];)"));
  EXPECT_THAT(script, HasSubstr("var PLATFORM = 'win32';"));
  // Searching for the common prefix catches any placeholder left unfilled, not just the two
  // checked above.
  EXPECT_THAT(script, testing::Not(HasSubstr("__TALVEN_")));
}

TEST_F(AppTest, CommandsThroughThePageApi) {
  ASSERT_FALSE(app->start_up());
  // The start's own tasks are finished on this thread first. After that the UI thread must serve
  // in the background, because call() blocks here until the reply arrives.
  ui.run_all();
  ui.serve_in_background();
  const std::string service = "https://www.talven.app/";
  const std::string local = "talven-local://app/prompt.html";
  // The cases share one App, so their order counts: detect_calls_get answers true because it comes
  // before detect_calls_set turns detection off. The two refusal texts are kept apart on purpose:
  // main_show gets the long one from a blank page but the plain "not allowed" from a local page.
  struct Case {
    const char* label;
    std::string url;
    const char* command;
    Json args;
    bool ok;
    Json value_or_error;
  } cases[] = {
      {"main", service, "app_version", {}, true, "0.4.6"},
      {"main", local, "app_version", {}, true, "0.4.6"},
      {"main", service, "main_show", {}, true, nullptr},
      {"main", local, "main_show", {}, false, "not allowed"},
      {"main", "about:blank", "main_show", {}, false, "not allowed: main_show is not permitted for this page"},
      {"main", "https://example.com/", "app_version", {}, false, "not allowed: app_version is not permitted for this page"},
      {"prompt", local, "overlay_open", {}, false, "not allowed: overlay_open is not permitted for this page"},
      {"signin", "talven-local://app/signin.html", "prompt_choose", {{"choice", "later"}}, false, "not allowed"},
      {"prompt", local, "signin_link", {{"value", "x"}}, true, false},
      {"main", service, "capture_hidden_get", {}, true, true},
      {"main", service, "detect_calls_get", {}, true, true},
      {"overlay", service, "overlay_visible_get", {}, true, true},  // the caller's own window
      {"main", service, "set_title_bar_theme", {}, false, "invalid arguments for command set_title_bar_theme: \"dark\" is missing"},
      {"main", service, "set_title_bar_theme", {{"dark", true}}, true, nullptr},
      {"main", service, "detect_calls_set", {{"on", false}}, true, false},
      {"main", service, "check_updates", {}, true, nullptr},  // a manual check on its own thread
      {"main", local, "check_updates", {}, false, "not allowed"},
      {"main", "https://www.talven.app/a%20b/page?x=1%202", "main_show", {}, true, nullptr},
      {"main", service, "no_such_command", {}, false, "unknown command: no_such_command"},
  };
  for (const auto& c : cases) {
    // Cases without arguments hold a JSON null, and the page API is given an empty object for
    // them, as a page would send.
    const CommandResult r = call(c.label, c.url, c.command, c.args.is_null() ? Json::object() : c.args);
    EXPECT_EQ(r.ok, c.ok) << c.label << " " << c.url << " " << c.command;
    EXPECT_EQ(r.ok ? r.value : Json(r.error), c.value_or_error) << c.command;
  }
  // The manual check answered with its dialog (the fake service offers no usable feed).
  EXPECT_TRUE(fakes::eventually([&] {
    // The dialog is recorded by the check's own thread, so the list is read under its lock. The
    // command had answered null without waiting for the check.
    std::lock_guard lock(dialogs.mutex);
    return dialogs.told.size() == 1 && dialogs.told[0][0] == "Update check failed";
  }));
  // The theme is set on the UI thread, which serves its queue in the background here.
  const auto themed = [&] {
    const auto calls = desktop.calls();
    return std::find(calls.begin(), calls.end(), "set_dark_theme main dark") != calls.end();
  };
  EXPECT_TRUE(fakes::eventually(themed));
}

TEST_F(AppTest, UiLangStoresTheCodeAndLogsOnlyChanges) {
  ASSERT_FALSE(app->start_up());
  ui.serve_in_background();
  const std::string service = "https://www.talven.app/";
  // "DE-at" is reduced to "de" and logged, and "de" repeats it without a log line. The last three
  // name no known language: the calls still succeed, but German stays in use.
  for (const char* code : {"DE-at", "de", "zz", "", "english"})
    EXPECT_TRUE(call("main", service, "ui_lang", {{"lang", code}}).ok);
  EXPECT_EQ(i18n::current_lang(), i18n::Lang::De);
  EXPECT_EQ(prefs::load_prefs(folders).ui_lang, "de");
  // A code can stand for another language's entry: "cnr" is stored and logged as "sr".
  call("main", service, "ui_lang", {{"lang", "cnr"}});
  EXPECT_EQ(prefs::load_prefs(folders).ui_lang, "sr");
  EXPECT_THAT(log_lines(), ElementsAre(fakes::kStartLine, "interface language: de",
                                       "interface language: sr"));
  // The prompt's page may not change the language, and the refused call leaves the current one as
  // it was.
  EXPECT_FALSE(call("prompt", "talven-local://app/prompt.html", "ui_lang", {{"lang", "fr"}}).ok);
  EXPECT_EQ(i18n::current_lang(), i18n::Lang::Sr);
}

}  // namespace
}  // namespace talven::shell
