// The test doubles' own promises: a stepping clock that moves only when told, and UI-only calls
// that fail a test when they come from another thread.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fakes/fakes.h"

namespace talven::fakes {
namespace {

TEST(FakeClock, LoopsOfDifferentPeriodsStepIndependently) {
  FakeClock clock;
  std::atomic<int> fast{0}, slow{0};
  const auto loop = [&](std::chrono::milliseconds period, std::atomic<int>& count) {
    return std::jthread([&clock, &count, period](std::stop_token stop) {
      while (clock.sleep_for(period, stop)) ++count;
    });
  };
  {
    std::jthread a = loop(std::chrono::milliseconds(2000), fast);
    std::jthread b = loop(std::chrono::milliseconds(3000), slow);
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    for (int step = 0; step < 6; ++step) {  // 6 s in 1 s steps
      clock.advance(std::chrono::milliseconds(1000));
      ASSERT_TRUE(clock.wait_for_sleepers(2));
    }
    EXPECT_EQ(fast, 3);
    EXPECT_EQ(slow, 2);
  }  // the stop requests wake both sleepers, which then report false and end
  EXPECT_EQ(fast, 3);
}

FakeDesktop* g_desktop;

TEST(FakeDesktop, UiOnlyCallsOffTheUiThreadFailTheTest) {
  FakeUiThread ui;
  FakeDesktop desktop(&ui);
  g_desktop = &desktop;
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([] { g_desktop->has_window("main"); }).join(),
                          "UI-thread call off the UI thread: has_window");
  // The same call is fine on the UI thread: the test's own, or a task the UI thread runs.
  EXPECT_FALSE(desktop.has_window("main"));
  ui.serve_in_background();
  EXPECT_TRUE(run_on_ui(ui, [] { g_desktop->show("main"); }));
}

}  // namespace
}  // namespace talven::fakes
