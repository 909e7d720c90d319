#include "platform/windows/win_shortcuts.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/windows/wide.h"
#include "test_support.h"

namespace talven::windows {
namespace {

using wintest::wait_until;

// The test thread plays the UI thread: posted tasks wait in a queue until the test drains them.
class QueueUi final : public UiThread {
 public:
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    return true;
  }
  bool is_ui_thread() const override { return std::this_thread::get_id() == owner_; }
  void drain() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::thread::id owner_ = std::this_thread::get_id();
};

struct Press {
  Shortcut shortcut;
  KeyState state;
  bool on_ui_thread;
};

const Shortcut kO{true, true, false, 'O'};
const Shortcut kT{true, true, false, 'T'};
const Shortcut kS{true, true, false, 'S'};

// Presses Ctrl+Shift+O, then Ctrl+Shift+S, with all three combinations registered, and gives back
// the presses that arrived by the time `enough` of them did or the deadline passed.
std::vector<Press> presses_after_typing(std::size_t enough, std::chrono::milliseconds deadline) {
  QueueUi ui;
  std::vector<Press> presses;
  {
    WinShortcuts shortcuts(ui);
    for (const Shortcut& s : {kO, kT, kS}) {
      const auto error = shortcuts.register_shortcut(s, [&](const Shortcut& got, KeyState state) {
        presses.push_back({got, state, ui.is_ui_thread()});
      });
      EXPECT_FALSE(error) << s.key << ": " << *error;
    }
    EXPECT_EQ(wintest::run_shell(L"/usr/bin/xdotool key ctrl+shift+o"), 0);
    EXPECT_EQ(wintest::run_shell(L"/usr/bin/xdotool key ctrl+shift+s"), 0);
    wait_until(
        [&] {
          ui.drain();
          return presses.size() >= enough;
        },
        deadline);
  }
  ui.drain();
  return presses;
}

TEST(WinShortcuts, XdotoolPressesReachTheHandlerOnTheUiThread) {
  // Wine reads the keyboard only through its own X windows, so one of the test's windows takes
  // the X focus while xdotool types (see the test below for the focus elsewhere).
  wintest::SolidWindow focus(L"talven shortcut focus", {20, 20, 220, 120}, RGB(0, 90, 0), 0,
                             WS_OVERLAPPEDWINDOW);
  ASSERT_NE(focus.handle(), nullptr);
  wintest::pump_for(std::chrono::milliseconds(200));
  ASSERT_EQ(wintest::run_shell(
                L"/usr/bin/xdotool search --name '^talven shortcut focus$' windowfocus --sync"),
            0);

  const std::vector<Press> presses = presses_after_typing(2, std::chrono::seconds(10));
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].shortcut, kO);
  EXPECT_EQ(presses[1].shortcut, kS);
  for (const Press& p : presses) {
    EXPECT_EQ(p.state, KeyState::Pressed);
    EXPECT_TRUE(p.on_ui_thread);
  }
}

TEST(WinShortcuts, PressesArriveWhileAnotherProgramHasTheFocus) {
  // xmessage, a plain X client, takes the focus, as the meeting program would on Windows.
  const std::string pid_file =
      "/tmp/talven-wintest-xmessage-" + std::to_string(GetCurrentProcessId());
  const std::wstring pid_path(pid_file.begin(), pid_file.end());
  ASSERT_EQ(wintest::run_shell(
                L"/usr/bin/xmessage -title talven-other-program other 2>/dev/null & echo $! > " +
                pid_path +
                L"; /usr/bin/xdotool search --sync --name '^talven-other-program$'"
                L" windowfocus --sync"),
            0);
  const std::vector<Press> presses = presses_after_typing(2, std::chrono::seconds(3));
  wintest::run_shell(L"kill $(cat " + pid_path + L"); rm -f " + pid_path);
  if (presses.empty())
    GTEST_SKIP() << "wine delivered no WM_HOTKEY within 3 s while an X client of another program "
                    "had the keyboard focus: wine reads keys only through its own windows";
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].shortcut, kO);
  EXPECT_EQ(presses[1].shortcut, kS);
}

TEST(WinShortcuts, ACombinationHeldElsewhereGivesTheSystemsMessage) {
  // Another thread holds Ctrl+Shift+T, as another program would.
  std::promise<bool> held;
  std::promise<void> release;
  std::thread holder([&] {
    held.set_value(RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_SHIFT, 'T') != 0);
    release.get_future().wait();
    UnregisterHotKey(nullptr, 7);
  });
  const bool holder_has_it = held.get_future().get();
  QueueUi ui;
  std::optional<std::string> error;
  {
    WinShortcuts shortcuts(ui);
    error = shortcuts.register_shortcut(kT, [](const Shortcut&, KeyState) {});
    // The other combinations are still taken.
    EXPECT_FALSE(shortcuts.register_shortcut(kO, [](const Shortcut&, KeyState) {}));
    // A second registration of the same combination by this program is refused the same way.
    EXPECT_EQ(shortcuts.register_shortcut(kO, [](const Shortcut&, KeyState) {}),
              system_message(ERROR_HOTKEY_ALREADY_REGISTERED));
  }
  release.set_value();
  holder.join();
  ASSERT_TRUE(holder_has_it);
  ASSERT_TRUE(error) << "Ctrl+Shift+T was registered twice";
  EXPECT_EQ(*error, system_message(ERROR_HOTKEY_ALREADY_REGISTERED));
}

TEST(WinShortcuts, KeysThatAreNoLetterOrDigitAreRefused) {
  QueueUi ui;
  WinShortcuts shortcuts(ui);
  for (const char key : {'\0', 'a', '#', ' ', '\x7f', '\xff'}) {
    const auto error =
        shortcuts.register_shortcut({true, true, false, key}, [](const Shortcut&, KeyState) {});
    EXPECT_TRUE(error) << static_cast<int>(key);
  }
}

TEST(WinShortcuts, DestructionIsPromptAndGivesTheCombinationsBack) {
  QueueUi ui;
  auto shortcuts = std::make_unique<WinShortcuts>(ui);
  ASSERT_FALSE(shortcuts->register_shortcut(kO, [](const Shortcut&, KeyState) {}));
  ASSERT_FALSE(shortcuts->register_shortcut(kS, [](const Shortcut&, KeyState) {}));
  const auto start = std::chrono::steady_clock::now();
  shortcuts.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Unregistered: this thread can take both now.
  EXPECT_TRUE(RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_SHIFT, 'O'));
  EXPECT_TRUE(RegisterHotKey(nullptr, 2, MOD_CONTROL | MOD_SHIFT, 'S'));
  UnregisterHotKey(nullptr, 1);
  UnregisterHotKey(nullptr, 2);
}

}  // namespace
}  // namespace talven::windows
