// Waiting for the UI thread: a worker gets the task's result, or its fallback when the loop
// drops the task, and never waits forever.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "fakes/fakes.h"

namespace talven {
namespace {

enum class LoopDoes { Run, Drop };

struct Case {
  const char* name;
  LoopDoes loop;
  bool with_result;  // the result-returning form, or the one for tasks without a result
  int expected;      // what run_on_ui returns: 42 when the task ran, the fallback -1 otherwise
  bool expect_ran;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class UiThreadTest : public testing::TestWithParam<Case> {};

TEST_P(UiThreadTest, AWaitingWorkerIsReleasedWhetherTheTaskRunsOrIsDropped) {
  const Case& c = GetParam();
  fakes::FakeUiThread ui;
  ui.test_thread_is_ui = true;  // the test thread plays the UI thread; the worker does not
  // Shared with the worker, so a worker that never returns (the fault) cannot outlive them.
  struct Outcome {
    std::atomic<bool> returned{false};
    std::atomic<int> value{0};
    std::atomic<bool> ran{false};
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread worker([&ui, outcome, with_result = c.with_result] {
    int value = 0;
    if (with_result) {
      value = run_on_ui(
          ui,
          [outcome] {
            outcome->ran = true;
            return 42;
          },
          -1);
    } else {
      value = run_on_ui(ui, [outcome] { outcome->ran = true; }) ? 42 : -1;
    }
    outcome->value = value;
    outcome->returned = true;
  });

  ASSERT_TRUE(fakes::eventually([&] { return ui.pending() == 1; }));
  if (c.loop == LoopDoes::Run) {
    EXPECT_EQ(ui.run_all(), 1u);
  } else {
    EXPECT_EQ(ui.drop_queued(), 1u);
  }

  const bool returned = fakes::eventually([&] { return outcome->returned.load(); });
  if (!returned) {
    // The worker waits on a promise nobody can fulfil any more; it only touches `outcome`.
    worker.detach();
    FAIL() << "the worker still waits for a task the loop dropped";
  }
  worker.join();
  EXPECT_EQ(outcome->value.load(), c.expected);
  EXPECT_EQ(outcome->ran.load(), c.expect_ran);
}

const Case kCases[] = {
    {"ResultWhenRun", LoopDoes::Run, true, 42, true},
    {"FallbackWhenDropped", LoopDoes::Drop, true, -1, false},
    {"RanWhenRun", LoopDoes::Run, false, 42, true},
    {"NotRanWhenDropped", LoopDoes::Drop, false, -1, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, UiThreadTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
}  // namespace talven
