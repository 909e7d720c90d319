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

// The keyboard's mapping with the O and P keys swapped, as a layout change moves letters; put
// back as it was when it goes.
class SwappedKeys {
 public:
  SwappedKeys(xcb_keysym_t a, xcb_keysym_t b) : c_(xcb_connect(nullptr, nullptr)) {
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c_);
    for (const auto& [sym, code] : {std::pair{a, &code_a_}, std::pair{b, &code_b_}}) {
      xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, sym);
      if (codes) *code = codes[0];
      std::free(codes);
    }
    xcb_key_symbols_free(symbols);
    if (code_a_ == 0 || code_b_ == 0) return;
    row_a_ = row_of(code_a_);
    row_b_ = row_of(code_b_);
    swap();
  }
  ~SwappedKeys() {
    if (!row_a_.empty()) {
      std::swap(row_a_, row_b_);
      swap();
    }
    xcb_disconnect(c_);
  }
  bool ok() const { return !row_a_.empty() && row_a_.size() == row_b_.size(); }

 private:
  std::vector<xcb_keysym_t> row_of(xcb_keycode_t code) {
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, code, 1), nullptr);
    if (!reply) return {};
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    std::vector<xcb_keysym_t> row(syms, syms + reply->keysyms_per_keycode);
    std::free(reply);
    return row;
  }
  void swap() {
    const auto per = static_cast<std::uint8_t>(row_a_.size());
    xcb_change_keyboard_mapping(c_, 1, code_a_, per, row_b_.data());
    xcb_change_keyboard_mapping(c_, 1, code_b_, per, row_a_.data());
    xcb_aux_sync();
  }
  void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_keycode_t code_a_ = 0, code_b_ = 0;
  std::vector<xcb_keysym_t> row_a_, row_b_;
};

TEST_F(X11ShortcutsTest, AKeyboardChangeMovesTheShortcutsWithTheLetters) {
  X11Shortcuts shortcuts(ui);
  ASSERT_EQ(take(shortcuts, 'O'), std::nullopt);
  SwappedKeys swapped('o', 'p');
  ASSERT_TRUE(swapped.ok());
  // The O letter now sits on another key: Ctrl+Shift+O works there, once the program has seen
  // the change (the change and the presses race, so the press is tried again a few times).
  bool acted = false;
  for (int attempt = 0; attempt < 10 && !acted; ++attempt) {
    keys("ctrl+shift+o");
    acted = fakes::eventually([&] { return !events().empty(); }, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(acted) << "Ctrl+Shift+O on the key that carries O now did nothing";
  ASSERT_TRUE(saw({"O press", "O release"})) << testing::PrintToString(events());
  // The key that carried O before is P now: Ctrl+Shift+P does nothing. The presses arrive in
  // order, so when the O that follows is seen, a P would have been seen before it.
  keys("ctrl+shift+p ctrl+shift+o");
  EXPECT_TRUE(saw({"O press", "O release", "O press", "O release"}))
      << testing::PrintToString(events());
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
