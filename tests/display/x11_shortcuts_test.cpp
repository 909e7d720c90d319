// The X11 global shortcuts against a real X server (run under the test display): key presses
// sent through XTest (xdotool) reach the handler on the UI thread, and a combination that
// another client holds is refused while the others still work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "platform/linux/x11_shortcuts.h"

namespace talven::linux_platform {
namespace {

using testing::HasSubstr;

class X11ShortcutsTest : public testing::Test {
 protected:
  void SetUp() override {
    ui.test_thread_is_ui = true;
    ui.serve_in_background();
  }
  void TearDown() override { ui.stop_serving(); }

  // Registers on the UI thread, as the port asks; the handler records "<key> press|release".
  std::optional<std::string> take(X11Shortcuts& shortcuts, char key) {
    return run_on_ui(
        ui,
        [&] {
          return shortcuts.register_shortcut(
              Shortcut{true, true, false, key}, [this](const Shortcut& s, KeyState state) {
                EXPECT_TRUE(ui.is_ui_thread());
                std::lock_guard lock(mutex);
                seen.push_back(std::string(1, s.key) +
                               (state == KeyState::Pressed ? " press" : " release"));
              });
        },
        std::optional<std::string>("not run"));
  }
  static void keys(const std::string& combination) {
    ASSERT_EQ(std::system(("xdotool key --clearmodifiers " + combination).c_str()), 0);
  }
  bool saw(const std::vector<std::string>& expected) {
    return fakes::eventually([&] {
      std::lock_guard lock(mutex);
      return seen == expected;
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return seen;
  }

  fakes::FakeUiThread ui;
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST_F(X11ShortcutsTest, PressesAndReleasesReachTheHandler) {
  X11Shortcuts shortcuts(ui);
  for (const char key : {'O', 'T', 'S'}) EXPECT_EQ(take(shortcuts, key), std::nullopt) << key;
  keys("ctrl+shift+s");
  EXPECT_TRUE(saw({"S press", "S release"})) << testing::PrintToString(events());
  keys("ctrl+shift+o ctrl+shift+t");
  EXPECT_TRUE(saw({"S press", "S release", "O press", "O release", "T press", "T release"}))
      << testing::PrintToString(events());
}

TEST_F(X11ShortcutsTest, AHeldKeyActsOncePerPress) {
  X11Shortcuts shortcuts(ui);
  ASSERT_EQ(take(shortcuts, 'S'), std::nullopt);
  // Held for 1.5 s, well past the server's repeat delay (660 ms, then 25 a second), twice.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(std::system("xdotool keydown --clearmodifiers ctrl+shift+s sleep 1.5 "
                          "keyup ctrl+shift+s"),
              0);
  EXPECT_TRUE(saw({"S press", "S release", "S press", "S release"}))
      << testing::PrintToString(events());
}

TEST_F(X11ShortcutsTest, WorkWithCapsLockOn) {
  X11Shortcuts shortcuts(ui);
  ASSERT_EQ(take(shortcuts, 'S'), std::nullopt);
  keys("Caps_Lock");
  keys("ctrl+shift+s");
  keys("Caps_Lock");
  EXPECT_TRUE(saw({"S press", "S release"})) << testing::PrintToString(events());
}

TEST_F(X11ShortcutsTest, ACombinationHeldByAnotherClientIsRefusedTheOthersWork) {
  // Another program grabs Ctrl+Shift+T first.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other)) << "no display";
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(other);
  xcb_keycode_t* t = xcb_key_symbols_get_keycode(symbols, 't');
  ASSERT_TRUE(t && *t);
  ASSERT_EQ(xcb_request_check(other, xcb_grab_key_checked(
                                         other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT,
                                         *t, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
            nullptr);
  {
    X11Shortcuts shortcuts(ui);
    EXPECT_EQ(take(shortcuts, 'O'), std::nullopt);
    const auto refused = take(shortcuts, 'T');
    ASSERT_TRUE(refused);
    EXPECT_THAT(*refused, HasSubstr("BadAccess"));
    EXPECT_EQ(take(shortcuts, 'S'), std::nullopt);
    keys("ctrl+shift+o ctrl+shift+s");
    EXPECT_TRUE(saw({"O press", "O release", "S press", "S release"}))
        << testing::PrintToString(events());
  }
  std::free(t);
  xcb_key_symbols_free(symbols);
  xcb_disconnect(other);
}

TEST_F(X11ShortcutsTest, ASecondGrabOfTheSameCombinationIsRefused) {
  X11Shortcuts first(ui);
  X11Shortcuts second(ui);
  EXPECT_EQ(take(first, 'S'), std::nullopt);
  const auto refused = take(second, 'S');
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, HasSubstr("BadAccess"));
}

}  // namespace
}  // namespace talven::linux_platform
