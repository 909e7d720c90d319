#include "diag/diag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "diag/panic.h"
#include "diag/report.h"
#include "diag/watchdog.h"
#include "fakes/fakes.h"
#include "util/json.h"

namespace talven::diag {
namespace {

namespace fs = std::filesystem;
using fakes::FakeClock;
using fakes::FakeFolders;
using fakes::FakeHttp;
using fakes::FakeUiThread;
using testing::ElementsAre;

using fakes::read_file;

void inline_spawn(std::function<void()> task) { task(); }

TEST(Timestamp, UtcTimeOfDay) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "00:00:00Z"},
      {-5'000, "00:00:00Z"},  // before 1970
      {(9 * 3600 + 5 * 60 + 7) * 1000LL + 999, "09:05:07Z"},
      {86'400'000LL * 20000 + 23 * 3'600'000LL + 59 * 60'000 + 59'000, "23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp(c.ms), c.text) << c.ms;
}

class DiagnosticsTest : public testing::Test {
 protected:
  FakeFolders folders;
  FakeClock clock;
  fs::path dir = folders.root / "logs";
  Diagnostics diag{clock, dir, "0.4.6"};
  void SetUp() override {
    clock.set_wall((9 * 3600 + 5 * 60 + 7) * 1000LL);
    fs::create_directories(dir);
  }
};

TEST_F(DiagnosticsTest, WritesLinesAndKeepsTheLastSixtyCutTo300CodePoints) {
  const std::string long_message(1000, 'x');
  diag.log(long_message);
  for (int i = 1; i <= 60; ++i) diag.log("line " + std::to_string(i));

  const auto recent = diag.recent_lines();
  ASSERT_EQ(recent.size(), 60u);
  EXPECT_EQ(recent.front(), "09:05:07Z line 1");  // the 61st line dropped the long one
  EXPECT_EQ(recent.back(), "09:05:07Z line 60");

  const std::string file = read_file(dir / kLogFile);
  EXPECT_TRUE(file.starts_with("09:05:07Z " + long_message + "\n"));  // whole in the file
  EXPECT_TRUE(file.ends_with("09:05:07Z line 60\n"));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 61);
}

TEST_F(DiagnosticsTest, LoggedTextCannotForgeLines) {
  struct Case {
    std::string message;
    std::string line;
  } cases[] = {
      {"call audio device: Speakers\n09:00:00Z exit",
       "call audio device: Speakers\\n09:00:00Z exit"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0bell\a", 9) + "\x1b[2J\x7f", "nul\\x00bell\\x07\\x1b[2J\\x7f"},
      {"next\xC2\x85line", "next\\u0085line"},                     // U+0085
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\u2028par\\u2029"},  // U+2028, U+2029
      // Ordinary text, non-ASCII letters and broken UTF-8 pass as they are.
      {"Kopfh\xC3\xB6rer \xE2\x80\x94 \xC2\xA0ok \\path",
       "Kopfh\xC3\xB6rer \xE2\x80\x94 \xC2\xA0ok \\path"},
      {"cut \xC2", "cut \xC2"},
      {"cut \xE2\x80", "cut \xE2\x80"},
  };
  for (const auto& c : cases) diag.log(c.message);
  const std::string file = read_file(dir / kLogFile);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), static_cast<long>(std::size(cases)));
  const auto recent = diag.recent_lines();
  ASSERT_EQ(recent.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(recent[i], "09:05:07Z " + cases[i].line) << i;
}

TEST_F(DiagnosticsTest, RecentEntryOfALongLineIsItsFirst300CodePoints) {
  std::string message;
  for (int i = 0; i < 400; ++i) message += "\xC3\xA9";  // é, two bytes each
  diag.log(message);
  const std::string entry = diag.recent_lines().front();
  EXPECT_EQ(entry.size(), 10u + (300 - 10) * 2);  // "HH:MM:SSZ " then 290 é
}

TEST_F(DiagnosticsTest, RotatesOnlyAboveTheLimit) {
  for (const auto& [size, rotates] : {std::pair{524'288u, false}, std::pair{524'289u, true}}) {
    fs::remove(dir / kOldLogFile);
    { std::ofstream(dir / kLogFile, std::ios::binary | std::ios::trunc) << std::string(size, 'a'); }
    { std::ofstream(dir / kOldLogFile, std::ios::binary) << "older"; }
    diag.log("next");
    if (rotates) {
      EXPECT_EQ(read_file(dir / kLogFile), "09:05:07Z next\n");
      EXPECT_EQ(fs::file_size(dir / kOldLogFile), size);
    } else {
      EXPECT_EQ(fs::file_size(dir / kLogFile), size + 15);
      EXPECT_EQ(read_file(dir / kOldLogFile), "older");
    }
  }
}

TEST_F(DiagnosticsTest, RunMarkerCycleAndUncleanExitReport) {
  std::vector<std::vector<std::string>> reports;
  const auto report = [&](std::vector<std::string> lines) { reports.push_back(lines); };

  diag.begin_run(report);  // first run: no marker, no report
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(read_file(dir / kMarkerFile), "0.4.6");
  EXPECT_EQ(read_file(dir / kLogFile), "09:05:07Z " + fakes::kStartLine + "\n");
  diag.end_run();
  EXPECT_FALSE(fs::exists(dir / kMarkerFile));
  EXPECT_TRUE(read_file(dir / kLogFile).ends_with("09:05:07Z exit\n"));

  diag.begin_run(report);  // the orderly end left no marker
  EXPECT_TRUE(reports.empty());
  // Killed: the marker stays. The old log holds 70 more lines, the last one written with a
  // carriage return before its feed (as a Windows tool writes them).
  for (int i = 0; i < 69; ++i) diag.log("work " + std::to_string(i));
  { std::ofstream(dir / kLogFile, std::ios::app | std::ios::binary) << "09:05:07Z work 69\r\n"; }
  Diagnostics next(clock, dir, "0.4.6");
  next.begin_run(report);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].size(), 60u);
  EXPECT_EQ(reports[0].front(), "09:05:07Z work 10");
  EXPECT_EQ(reports[0].back(), "09:05:07Z work 69");  // the \r before the feed is dropped
}

TEST_F(DiagnosticsTest, MarkerWithoutLogStillReportsNoLines) {
  { std::ofstream(dir / kMarkerFile) << "0.4.5"; }
  std::vector<std::vector<std::string>> reports;
  diag.begin_run([&](std::vector<std::string> lines) { reports.push_back(lines); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].empty());
}

TEST(GlobalLog, NothingIsKeptBeforeTheLogIsSetUp) {
  install(nullptr);
  log("too early");
  EXPECT_TRUE(recent_lines().empty());
}

TEST(GlobalLog, TheSlotOwnsTheStateUntilReplacedOrReleased) {
  FakeFolders folders;
  FakeClock clock;
  clock.set_wall(0);
  auto first = std::make_shared<Diagnostics>(clock, folders.root, "0.4.6");
  const std::weak_ptr<Diagnostics> first_alive = first;
  install(std::move(first));
  log("one");
  EXPECT_EQ(current()->folder(), folders.root);
  EXPECT_THAT(recent_lines(), ElementsAre("00:00:00Z one"));

  auto second = std::make_shared<Diagnostics>(clock, folders.root / "next", "0.4.7");
  const std::weak_ptr<Diagnostics> second_alive = second;
  install(std::move(second));
  EXPECT_TRUE(first_alive.expired());  // replacing releases the previous run's state
  EXPECT_EQ(current()->version(), "0.4.7");
  EXPECT_TRUE(recent_lines().empty());

  install(nullptr);
  EXPECT_TRUE(second_alive.expired());
  EXPECT_EQ(current(), nullptr);
  log("after release");  // nothing to write to, and no crash
  EXPECT_TRUE(recent_lines().empty());
}

TEST(GlobalLog, UncreatableFolderLeavesTheProgramRunning) {
  FakeFolders folders;
  FakeClock clock;
  { std::ofstream(folders.root / "file") << "x"; }
  Diagnostics diag(clock, folders.root / "file" / "logs", "0.4.6");  // parent is a file
  diag.begin_run([](std::vector<std::string>) {});
  diag.log("still fine");
  EXPECT_EQ(diag.recent_lines().size(), 2u);
}

// ---- reports ----

TEST(Report, BodyIsCompactWithKeysInOrderAndTheLastSixtyLines) {
  std::vector<std::string> lines;
  for (int i = 0; i < 75; ++i) lines.push_back("l" + std::to_string(i));
  const std::string body = report_body("hang", lines, "0.4.6");
  EXPECT_TRUE(body.starts_with(R"({"kind":"hang","lines":["l15","l16",)")) << body;
  const std::string os = std::string(fakes::kOsName) + " x86_64";
  EXPECT_TRUE(body.ends_with(R"("l74"],"os":")" + os + R"(","version":"0.4.6"})")) << body;
  EXPECT_EQ(Json::parse(body)["lines"].size(), 60u);
  EXPECT_EQ(report_body("panic", {"a \"q\" \xC3\xA9"}, "1"), R"({"kind":"panic","lines":["a \"q\" )"
                                                             "\xC3\xA9"
                                                             R"("],"os":")" +
                                                                 os + R"(","version":"1"})");
}

TEST(Report, PostsOnlyOnceTheLogIsSetUp) {
  FakeHttp http;
  FakeClock clock;
  Diagnostics diag(clock, "/nonexistent", "0.4.6");
  Diagnostics* state = nullptr;
  Reporter reporter(
      http, "http://svc/api/desktop/report", [&] { return state; }, inline_spawn);
  reporter.send_report("hang", {"x"});
  EXPECT_TRUE(http.posts.empty());
  state = &diag;
  reporter.send_report("hang", {"x"});
  ASSERT_EQ(http.posts.size(), 1u);
  EXPECT_EQ(http.posts[0].first, "http://svc/api/desktop/report");
  EXPECT_EQ(http.posts[0].second, report_body("hang", {"x"}, "0.4.6"));
}

// ---- panic hook steps and watchdog (fake clock: no real waiting) ----

class GuardTest : public testing::Test {
 protected:
  FakeFolders folders;
  FakeClock clock;
  FakeHttp http;
  FakeUiThread ui;
  std::shared_ptr<Diagnostics> state = std::make_shared<Diagnostics>(clock, folders.root, "0.4.6");
  Diagnostics& diag = *state;
  Reporter reporter{http, "http://svc/r", [this] { return &diag; }, inline_spawn};
  void SetUp() override {
    clock.set_wall(0);
    clock.auto_advance = true;  // the panic hook sleeps on the test's own thread
    install(state);
  }
  void TearDown() override { install(nullptr); }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& [url, body] : http.posts) out.push_back(Json::parse(body)["kind"]);
    return out;
  }
};

TEST_F(GuardTest, PanicHookLogsReportsAndWaits) {
  diag.log("before");
  run_panic_hook("", "app.cpp:12", reporter, clock);  // a payload that is not text
  EXPECT_EQ(diag.recent_lines().back(), "00:00:00Z PANIC  at app.cpp:12");
  ASSERT_EQ(kinds(), std::vector<std::string>{"panic"});
  EXPECT_THAT(Json::parse(http.posts[0].second)["lines"],
              ElementsAre("00:00:00Z before", "00:00:00Z PANIC  at app.cpp:12"));
  EXPECT_THAT(clock.sleeps_taken(), ElementsAre(std::chrono::milliseconds(1500)));
}

TEST_F(GuardTest, WatchdogReportsOneFreezeAndItsEnd) {
  Watchdog dog(clock, ui, reporter);
  dog.reset_heartbeat();  // what start() does before its thread; the ticks are driven by hand
  const auto step = [&](std::int64_t ms, bool ui_answers) {
    clock.advance(std::chrono::milliseconds(ms));
    dog.tick();
    if (ui_answers) ui.run_all();
  };
  // A UI thread that answers after 4 s is slow, not frozen.
  step(2000, false);
  step(2000, true);
  EXPECT_TRUE(kinds().empty());
  // Blocked for 10 s: one FREEZE line and one "hang" report, however many ticks pass.
  for (int i = 0; i < 5; ++i) step(2000, false);
  EXPECT_EQ(kinds(), std::vector<std::string>{"hang"});
  const auto lines = diag.recent_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("FREEZE") != l.npos; }),
            1);
  EXPECT_THAT(lines,
              testing::Contains(testing::HasSubstr("FREEZE main thread blocked for 8000 ms")));
  EXPECT_TRUE(dog.frozen());
  // It unblocks: the posted heartbeats run, the next check sees a fresh one.
  ui.run_all();
  step(2000, false);
  EXPECT_EQ(diag.recent_lines().back(), "00:00:16Z main thread responding again");
  EXPECT_FALSE(dog.frozen());
  EXPECT_EQ(kinds().size(), 1u);
}

TEST_F(GuardTest, WatchdogLeavesALoopThatWaitsForWorkAsleep) {
  Watchdog dog(clock, ui, reporter);
  dog.reset_heartbeat();
  const auto step = [&](bool waiting) {
    ui.waiting = waiting;
    clock.advance(std::chrono::milliseconds(2000));
    dog.tick();
  };
  // Idle for a minute: nothing is posted, and a loop that waits is never taken for frozen.
  for (int i = 0; i < 30; ++i) step(true);
  EXPECT_EQ(ui.posted.load(), 0);
  EXPECT_TRUE(kinds().empty());
  EXPECT_EQ(dog.heartbeat_ms(), clock.wall_ms());
  // Busy from here on and never back to waiting: each tick posts a heartbeat that does not run,
  // and the block is one freeze as before.
  for (int i = 0; i < 5; ++i) step(false);
  EXPECT_EQ(ui.posted.load(), 5);
  EXPECT_EQ(kinds(), std::vector<std::string>{"hang"});
  // Waiting again: over at the next tick, without a post.
  step(true);
  EXPECT_FALSE(dog.frozen());
  EXPECT_EQ(ui.posted.load(), 5);
}

}  // namespace
}  // namespace talven::diag
