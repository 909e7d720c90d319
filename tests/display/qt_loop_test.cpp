// The Qt adapter's UI thread on the real event loop of the program (Qt on the X display): it
// tells when the loop waits for work, so the watchdog leaves an idle program asleep and still
// reports a blocked one.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "diag/diag.h"
#include "diag/report.h"
#include "diag/watchdog.h"
#include "fakes/fakes.h"
#include "platform/clock.h"
#include "platform/qt/qt_system.h"

namespace talven::qt {
namespace {

using namespace std::chrono_literals;

// Polls `done` from the calling (non-UI) thread; whether it held within `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// How often a thread of this process has given up the processor to wait: every wake-up of an
// idle loop adds one.
long waits_of(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string word;
  while (status >> word)
    if (word == "voluntary_ctxt_switches:") {
      long n = -1;
      status >> n;
      return n;
    }
  return -1;
}

// Runs the UI loop until `script`, on a worker, returns; the worker drives the test.
void with_running_loop(const std::function<void()>& script) {
  std::thread worker([&] {
    script();
    QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  QCoreApplication::exec();
  worker.join();
}

TEST(QtLoopTest, WaitingForWorkOnlyWhileTheLoopIsIdle) {
  QtUiThread ui;
  with_running_loop([&] {
    ASSERT_TRUE(eventually([&] { return ui.waiting_for_work(); }));
    // A task that keeps the loop busy for 300 ms: never seen as waiting meanwhile.
    std::atomic<bool> started{false}, finished{false};
    ASSERT_TRUE(ui.post([&] {
      started = true;
      std::this_thread::sleep_for(300ms);
      finished = true;
    }));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    int seen_waiting = 0;
    while (!finished.load()) {
      if (ui.waiting_for_work() && !finished.load()) ++seen_waiting;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(seen_waiting, 0);
    // Idle again afterwards.
    EXPECT_TRUE(eventually([&] { return ui.waiting_for_work(); }));
  });
}

TEST(QtLoopTest, WatchdogLeavesTheIdleLoopAsleepAndReportsABlockedOne) {
  QtUiThread ui;
  fakes::FakeFolders folders;
  fakes::FakeHttp http;
  auto diagnostics =
      std::make_shared<diag::Diagnostics>(system_clock(), folders.root / "logs", "0.4.6");
  diag::install(diagnostics);
  diag::Reporter reporter(http, "http://svc/report", [&] { return diagnostics.get(); },
                          [](std::function<void()> task) { task(); });
  const pid_t ui_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  diag::Watchdog dog(system_clock(), ui, reporter);
  dog.start();
  const auto reports = [&] {
    std::lock_guard lock(http.mutex);
    return http.posts.size();
  };
  with_running_loop([&] {
    ASSERT_TRUE(eventually([&] { return ui.waiting_for_work(); }));
    // Three watchdog ticks over an idle loop wake it at most once (a heartbeat posted each
    // tick would wake it three times).
    const long before = waits_of(ui_tid);
    std::this_thread::sleep_for(6500ms);
    EXPECT_LE(waits_of(ui_tid) - before, 1);
    EXPECT_FALSE(dog.frozen());
    EXPECT_EQ(reports(), 0u);
    // Blocked for 9 s: one freeze, reported once, over soon after the loop is free again.
    std::atomic<bool> blocked{false};
    ui.post([&] {
      blocked = true;
      std::this_thread::sleep_for(9s);
    });
    ASSERT_TRUE(eventually([&] { return blocked.load(); }));
    EXPECT_TRUE(eventually([&] { return dog.frozen(); }, 10s));
    EXPECT_TRUE(eventually([&] { return !dog.frozen(); }, 8s));
    EXPECT_EQ(reports(), 1u);
  });
  diag::install(nullptr);
}

}  // namespace
}  // namespace talven::qt

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
