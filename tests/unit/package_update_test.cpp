// Updates through the system's package manager, on fakes: what each answer of the package
// manager shows, the restart question and its call rule, installing and the restart, and a
// program replaced on disk by another package manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "i18n/i18n.h"
#include "shell/app_state.h"
#include "update/package_updater.h"

namespace talven::update {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The update most tests offer: newer than the 0.4.6 that SetUp gives the updater as the running
// version. The second part is the package id, which is what an install is asked for.
const PackageUpdate kNext{"0.4.7", "talven;0.4.7;amd64;talven"};
// Title of the restart question, and also of the notice that a manual check shows during a call.
constexpr const char* kQuestion = "TALVEN 0.4.7 is ready.";
constexpr const char* kInstallText =
    "Restart now to install the update. Your system may ask for your password first.";

// Runs a PackageUpdater on a clock, dialogs and a package manager that the test controls, with
// hooks that record what the program would have done. Most tests call check_for_update and watch
// directly and so need no threads; the timer test uses start and stop.
class PackageUpdaterTest : public ::testing::Test {
 protected:
  fakes::FakeClock clock;
  fakes::FakeDialogs dialogs;
  fakes::FakePackageUpdates packages;
  AppState state;
  // Atomic because the hook that reads it can run on the updater's own threads once start has been
  // called.
  std::atomic<bool> in_call{false};
  // Guards logged, errors, exits and quits, which the hooks write. The accessors below take it and
  // return copies, so a test can compare them without holding the lock.
  std::mutex lines_mutex;
  std::vector<std::string> logged, errors;
  std::vector<int> exits;
  int quits = 0;
  // Declared last, so that it would also be destroyed first: it works on the fakes, the state and
  // the hooks' records above.
  std::unique_ptr<PackageUpdater> updater;

  // Builds a fresh updater but leaves the fakes and the records as they are. A test that calls it
  // again has to clear those itself. The language is fixed because the expected texts are English.
  void SetUp() override {
    i18n::swap_current_lang(i18n::Lang::En);
    UpdaterHooks hooks;
    // Asking during a call also stamps call_seen_at with the fake time. The wait after a call is
    // thus counted from the last time somebody looked and saw the call, not from the moment it
    // ended. Once in_call is false the stamp stays as it was.
    hooks.call_in_progress = [this] {
      if (!in_call) return false;
      *state.call_seen_at.lock() = clock.mono();
      return true;
    };
    // Quitting and exiting are recorded, not done, so the test goes on after a restart and can
    // tell which of the two ways was taken.
    hooks.quit_app = [this] { std::lock_guard l(lines_mutex); ++quits; };
    hooks.exit = [this](int code) { std::lock_guard l(lines_mutex); exits.push_back(code); };
    hooks.log = [this](std::string_view s) { std::lock_guard l(lines_mutex); logged.emplace_back(s); };
    hooks.error_line = [this](std::string_view s) { std::lock_guard l(lines_mutex); errors.emplace_back(s); };
    updater = std::make_unique<PackageUpdater>(
        state, PackageUpdaterPorts{packages, dialogs, clock}, std::move(hooks), "0.4.6");
  }
  // Ends the updater while everything it refers to still exists.
  void TearDown() override { updater.reset(); }

  std::vector<std::string> errs() { std::lock_guard l(lines_mutex); return errors; }
  std::vector<std::string> logs() { std::lock_guard l(lines_mutex); return logged; }
  std::vector<int> exit_codes() { std::lock_guard l(lines_mutex); return exits; }
  std::vector<std::vector<std::string>> asked() { std::lock_guard l(dialogs.mutex); return dialogs.asked; }
  std::vector<std::vector<std::string>> told() { std::lock_guard l(dialogs.mutex); return dialogs.told; }
};

TEST_F(PackageUpdaterTest, EachAnswerOfTheCheckShowsWhatItShould) {
  using K = PackageFailureKind;
  using Found = std::variant<std::optional<PackageUpdate>, PackageFailure>;
  // One answer of the package manager and what it must lead to. An empty optional in found means
  // there is no update, which is not a failure.
  struct Case {
    const char* name;
    Found found;
    CheckKind kind;
    std::string error;             // the standard-error line; empty: none
    std::string told;              // the one dialog's text; empty: none
    bool question;
  } cases[] = {
      {"update, automatic", std::optional(kNext), CheckKind::Automatic, "", "", true},
      {"update, manual", std::optional(kNext), CheckKind::Manual, "", "", true},
      {"none, automatic", std::optional<PackageUpdate>(), CheckKind::Automatic, "", "", false},
      {"none, manual", std::optional<PackageUpdate>(), CheckKind::Manual, "",
       "You have the latest version (0.4.6).", false},
      {"the running version offered", std::optional(PackageUpdate{"0.4.6", "talven;0.4.6;amd64;x"}),
       CheckKind::Manual, "", "You have the latest version (0.4.6).", false},
      {"an older version offered", std::optional(PackageUpdate{"0.4.5-1", "talven;0.4.5-1;amd64;x"}),
       CheckKind::Automatic, "", "", false},
      {"a version that is markup", std::optional(PackageUpdate{"<b>9</b>", "talven;<b>9</b>;amd64;x"}),
       CheckKind::Manual, "update check failed: failed: the package's version is not a version",
       "Could not check for updates. Try again later.", false},
      {"no PackageKit, manual", PackageFailure{K::NoPackageManager, "not on the bus"},
       CheckKind::Manual, "update check failed: no package manager: not on the bus",
       "The system's software updater (PackageKit) is not available. To update, run: sudo apt "
       "install --only-upgrade talven",
       false},
      {"no PackageKit, automatic", PackageFailure{K::NoPackageManager, "not on the bus"},
       CheckKind::Automatic, "update check failed: no package manager: not on the bus", "", false},
      {"refused", PackageFailure{K::NotAuthorized, "no"}, CheckKind::Manual,
       "update check failed: not authorized: no",
       "The update was not authorized, so nothing was installed.", false},
      {"bad signature", PackageFailure{K::BadSignature, "NO_PUBKEY 1234"}, CheckKind::Manual,
       "update check failed: bad signature: NO_PUBKEY 1234",
       "The update's signature could not be verified, so nothing was installed.", false},
      {"no network", PackageFailure{K::NoNetwork, ""}, CheckKind::Manual,
       "update check failed: no network",
       "The update server could not be reached. Check your connection and try again.", false},
      {"locked", PackageFailure{K::Locked, "dpkg lock"}, CheckKind::Manual,
       "update check failed: package manager busy: dpkg lock",
       "Another program is installing software right now. Try again when it has finished.",
       false},
      {"other failure, automatic", PackageFailure{K::Other, "boom"}, CheckKind::Automatic,
       "update check failed: failed: boom", "", false},
  };
  dialogs.answer = false;  // "Later"
  // One updater serves all rows. The first two offer the same version and both expect the
  // question, so "Later" in one row must not silence the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(lines_mutex);
      errors.clear();
    }
    {
      std::lock_guard l(dialogs.mutex);
      dialogs.asked.clear();
      dialogs.told.clear();
    }
    // Failures reach standard error for both kinds of check, but a dialog only for a manual one:
    // "boom" on an automatic check gives the line and no dialog. Versions are compared too, so
    // 0.4.5-1 counts as no update, and "<b>9</b>" is turned into a failure before it can appear in
    // a question.
    packages.found = c.found;
    updater->check_for_update(c.kind);
    if (c.error.empty())
      EXPECT_THAT(errs(), IsEmpty());
    else
      EXPECT_THAT(errs(), ElementsAre(c.error));
    const auto shown = told();
    if (c.told.empty()) {
      EXPECT_THAT(shown, IsEmpty());
    } else {
      // Stops the test here if no dialog was shown, because the next line reads the first one. Its
      // entry 0 is the title and entry 1 the text.
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0][1], c.told);
    }
    if (c.question) {
      ASSERT_EQ(asked().size(), 1u);
      // The order is title, text, the button that agrees and the button that declines.
      EXPECT_THAT(asked()[0], ElementsAre(kQuestion, kInstallText, "Restart now", "Later"));
    } else {
      EXPECT_THAT(asked(), IsEmpty());
    }
  }
  EXPECT_THAT(packages.installed, IsEmpty());  // "Later" installs nothing
  EXPECT_EQ(packages.restarts, 0);
}

// Goes through the whole path twice, without and with a session, since the two end the program
// differently.
TEST_F(PackageUpdaterTest, RestartNowInstallsThenRestartsAsTheNewVersion) {
  for (const bool session : {false, true}) {
    SCOPED_TRACE(session ? "in a session" : "no session");
    // The second pass needs a new updater: one that has begun to restart neither checks nor asks
    // any more, as the end of the loop shows.
    SetUp();
    state.session_active = session;
    packages.found = std::optional(kNext);
    dialogs.answer = true;
    updater->check_for_update(CheckKind::Automatic);
    // The install is asked for by the full package id, not by the version.
    EXPECT_THAT(packages.installed, ElementsAre(kNext.id));
    EXPECT_EQ(packages.restarts, 1);
    EXPECT_THAT(logs(), ElementsAre("installed 0.4.7 (restart)", "restarting as 0.4.7"));
    // A session ends through the quit path first; otherwise the event loop ends with 0.
    EXPECT_EQ(exit_codes(), session ? std::vector<int>{} : std::vector<int>{0});
    EXPECT_EQ(quits, session ? 1 : 0);
    EXPECT_THAT(errs(), IsEmpty());
    // Once restarting, nothing more is checked or asked.
    updater->check_for_update(CheckKind::Manual);
    // Both ways to a question are tried, the manual check and the watcher. The count stays at the
    // one question asked before the restart.
    updater->watch();
    EXPECT_EQ(asked().size(), 1u);
    // From here to the end of the loop the records are emptied by hand, because SetUp replaces
    // just the updater. Without this the second pass would count the first one's install and
    // restart as its own.
    packages.installed.clear();
    packages.restarts = 0;
    state.session_active = false;
    quits = 0;
    logged.clear();
    exits.clear();
    dialogs.asked.clear();
  }
}

TEST_F(PackageUpdaterTest, AFailedInstallSaysWhyAndTheProgramGoesOn) {
  using K = PackageFailureKind;
  // The lines begin with "update rejected", where a failed check has "update check failed". The
  // texts are the same for the kinds that name a cause; the last kind has its own text, with the
  // version in it.
  struct Case {
    PackageFailure failure;
    std::string error;
    std::string text;
  } cases[] = {
      {{K::NotAuthorized, "Failed to obtain authentication."},
       "update rejected: not authorized: Failed to obtain authentication.",
       "The update was not authorized, so nothing was installed."},
      {{K::BadSignature, "untrusted"}, "update rejected: bad signature: untrusted",
       "The update's signature could not be verified, so nothing was installed."},
      {{K::NoPackageManager, "gone"}, "update rejected: no package manager: gone",
       "The system's software updater (PackageKit) is not available. To update, run: sudo apt "
       "install --only-upgrade talven"},
      {{K::Other, "dpkg failed"}, "update rejected: failed: dpkg failed",
       "TALVEN 0.4.7 could not be installed. Nothing was changed; try again later."},
  };
  dialogs.answer = true;
  packages.found = std::optional(kNext);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    errors.clear();
    dialogs.told.clear();
    dialogs.asked.clear();
    // found stays at 0.4.7 throughout, so each row also proves that the failure before it did not
    // stop the update from being offered again.
    packages.install_failure = c.failure;
    // An automatic check too: the person chose "Restart now" and is told why nothing happened.
    updater->check_for_update(CheckKind::Automatic);
    EXPECT_THAT(errs(), ElementsAre(c.error));
    ASSERT_EQ(told().size(), 1u);
    EXPECT_THAT(told()[0], ElementsAre("Update not installed", c.text));
    EXPECT_EQ(packages.restarts, 0);
    EXPECT_THAT(exit_codes(), IsEmpty());
    // The mark that a question is open has to be taken back on the failure path too, as the
    // program goes on running and will check again.
    EXPECT_FALSE(state.update_asking.load());
  }
  // The next check offers it again, and this time it installs.
  packages.install_failure.reset();
  updater->check_for_update(CheckKind::Automatic);
  EXPECT_EQ(packages.restarts, 1);
  EXPECT_THAT(exit_codes(), ElementsAre(0));
}

// "Later" to an update not yet installed holds until the next check. For a program already
// replaced on disk it is remembered for that version, as a later test shows.
TEST_F(PackageUpdaterTest, LaterAsksAgainAtTheNextCheck) {
  packages.found = std::optional(kNext);
  dialogs.answer = false;
  updater->check_for_update(CheckKind::Automatic);
  updater->check_for_update(CheckKind::Automatic);
  EXPECT_EQ(asked().size(), 2u);
  EXPECT_EQ(packages.finds, 2);  // each check asks the package manager again
  EXPECT_THAT(packages.installed, IsEmpty());
}

TEST_F(PackageUpdaterTest, NotFromThePackageLooksForNothingAndSaysWhyOnce) {
  packages.unpackaged = "/home/me/build/talven is not /usr/bin/talven";
  // An update and a replaced program are both on offer, so the silence below can come only from
  // the copy not being the packaged one.
  packages.found = std::optional(kNext);
  packages.replaced = "0.4.7";
  updater->check_for_update(CheckKind::Automatic);
  updater->check_for_update(CheckKind::Automatic);
  updater->watch();
  EXPECT_EQ(packages.finds, 0);
  EXPECT_THAT(asked(), IsEmpty());
  EXPECT_THAT(told(), IsEmpty());
  // Two checks and one look by the watcher share a single log line, which carries the reason the
  // package manager gave.
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_THAT(logs()[0], HasSubstr("/home/me/build/talven is not /usr/bin/talven"));
  // A manual check still gets an answer, since somebody is waiting for it, but it adds no second
  // log line.
  updater->check_for_update(CheckKind::Manual);
  ASSERT_EQ(told().size(), 1u);
  EXPECT_EQ(told()[0][1],
            "This copy of TALVEN was not installed from its package, so it cannot update itself.");
  EXPECT_EQ(logs().size(), 1u);
}

TEST_F(PackageUpdaterTest, TheQuestionWaitsForAMinuteAfterTheCall) {
  packages.found = std::optional(kNext);
  dialogs.answer = false;
  in_call = true;
  updater->check_for_update(CheckKind::Automatic);
  // The second check in the same call finds the question already waiting: it neither asks nor logs
  // again.
  updater->check_for_update(CheckKind::Automatic);
  EXPECT_THAT(asked(), IsEmpty());
  EXPECT_THAT(logs(), ElementsAre("update 0.4.7 ready: asking after the call"));
  // Looking during the call renews call_seen_at, here at the fake clock's starting time, and the
  // minute runs from there.
  updater->watch();
  EXPECT_THAT(asked(), IsEmpty());
  in_call = false;  // the call ends; the watcher saw it last just now
  // 45 seconds after the call was last seen is too early. The 15 seconds added below make exactly
  // 60, which is enough, so the limit itself counts as over.
  clock.advance(45s);
  updater->watch();
  EXPECT_THAT(asked(), IsEmpty());
  clock.advance(15s);
  updater->watch();
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_EQ(asked()[0][1], kInstallText);
  EXPECT_EQ(logs().back(), "call over: asking about the update");
  // The waiting question was used up by being asked. After "Later" the watcher does not bring it
  // back; that is left to the next check.
  updater->watch();
  EXPECT_EQ(asked().size(), 1u);
}

TEST_F(PackageUpdaterTest, AManualCheckInACallSaysItWillAskAfterIt) {
  packages.found = std::optional(kNext);
  in_call = true;
  updater->check_for_update(CheckKind::Manual);
  ASSERT_EQ(told().size(), 1u);
  EXPECT_THAT(told()[0], ElementsAre(kQuestion, "You are in a call, so TALVEN will offer the "
                                                "update after it ends."));
  // The flag keeps the question owed, so that the watcher can ask it once the call is over.
  EXPECT_TRUE(state.update_waiting_for_call_end.load());
  EXPECT_THAT(asked(), IsEmpty());
}

TEST_F(PackageUpdaterTest, AProgramReplacedOnDiskAsksOnceToRestartIntoIt) {
  dialogs.answer = false;
  updater->watch();
  EXPECT_THAT(asked(), IsEmpty());
  // The fake now reports that the program on disk is version 0.4.7 while 0.4.6 is still running.
  // There is nothing left to install, just a restart to offer.
  packages.replaced = "0.4.7";
  in_call = true;
  updater->watch();  // a call: not now
  EXPECT_THAT(asked(), IsEmpty());
  in_call = false;
  // The watcher saw the call at the clock's starting time, so 60 seconds on the wait is exactly
  // over.
  clock.advance(60s);
  updater->watch();
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_THAT(asked()[0], ElementsAre(kQuestion,
                                      "TALVEN 0.4.7 has been installed on this computer. Restart "
                                      "now to use it.",
                                      "Restart now", "Later"));
  // "Later": the watcher and the automatic checks do not ask again for that version.
  updater->watch();
  updater->check_for_update(CheckKind::Automatic);
  EXPECT_EQ(asked().size(), 1u);
  // A version already on disk is dealt with first: the automatic check did not even ask the
  // package manager.
  EXPECT_EQ(packages.finds, 0);
  // A manual check asks again; "Restart now" installs nothing, it restarts.
  dialogs.answer = true;
  // The remembered "Later" holds back the watcher and the automatic checks, but not a person who
  // asks.
  updater->check_for_update(CheckKind::Manual);
  EXPECT_EQ(asked().size(), 2u);
  EXPECT_THAT(packages.installed, IsEmpty());
  EXPECT_EQ(packages.restarts, 1);
  EXPECT_THAT(exit_codes(), ElementsAre(0));
}

TEST_F(PackageUpdaterTest, TheTimerChecksAtStartAndEveryFourHours) {
  // Read under the fake's lock, because here the checks run on the updater's timer thread.
  auto finds = [&] {
    std::lock_guard l(packages.mutex);
    return packages.finds;
  };
  updater->start();
  // The fake time may move only when both threads are asleep on it. Moved earlier, a thread could
  // begin its sleep after the jump and wake later than the test expects.
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the watcher and the timer
  ASSERT_TRUE(fakes::eventually([&] { return finds() == 1; }));
  // Four hours are 14,400 seconds, so this stops one second short and the count must stay at 1.
  // The single second added below completes them.
  clock.advance(std::chrono::seconds(14'399));
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  EXPECT_EQ(finds(), 1);
  clock.advance(1s);
  ASSERT_TRUE(fakes::eventually([&] { return finds() == 2; }));
  updater->stop();
  // The clock is not moved again, so the two sleepers can leave only because stop woke them.
  EXPECT_TRUE(fakes::eventually([&] { return clock.sleepers() == 0; }));
}

}  // namespace
}  // namespace talven::update
