// The shortcuts and the screen picture of a Wayland session through the GlobalShortcuts and
// Screenshot portals, against the stand-in portal (portal_standin.py) on a private session bus:
// run by portal_shortcuts.sh, which starts the bus and the stand-in with the options a test
// names in its environment.
#include "platform/linux/portal_screens.h"
#include "platform/linux/portal_shortcuts.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fakes.h"

namespace talven::linux_platform {
namespace {

using namespace std::chrono_literals;
using fakes::FakeUiThread;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

// Calls the stand-in's test interface.
GVariant* standin(const char* method, GVariant* args) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_NE(bus, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "app.talven.test.Portal", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  if (error != nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  g_object_unref(bus);
  return reply;
}

struct StandinState {
  unsigned sessions = 0, open = 0, questions = 0;
  std::vector<std::string> bound;
};

StandinState state() {
  StandinState s;
  GVariant* reply = standin("State", nullptr);
  if (reply == nullptr) return s;
  GVariantIter* ids = nullptr;
  g_variant_get(reply, "(uuuas)", &s.sessions, &s.open, &s.questions, &ids);
  const gchar* id = nullptr;
  while (g_variant_iter_next(ids, "&s", &id)) s.bound.emplace_back(id);
  g_variant_iter_free(ids);
  g_variant_unref(reply);
  return s;
}

template <class P>
bool eventually(FakeUiThread& ui, P done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    ui.run_all();
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Lines {
  std::mutex mutex;
  std::vector<std::string> said;
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return said;
  }
};

class PortalShortcutsTest : public testing::Test {
 protected:
  void SetUp() override { ui.test_thread_is_ui = true; }
  FakeUiThread ui;
  Lines lines;
  std::vector<std::pair<char, KeyState>> events;
  std::function<void(const Shortcut&, KeyState)> record = [this](const Shortcut& s, KeyState k) {
    events.emplace_back(s.key, k);
  };
  std::function<void(const std::string&)> say = [this](const std::string& line) {
    std::lock_guard lock(lines.mutex);
    lines.said.push_back(line);
  };
};

bool mode(const char* name) {
  const char* m = std::getenv("PORTAL_STANDIN_MODE");
  return m != nullptr && std::string(m) == name;
}

// The stand-in grants everything: one session binds the three combinations at once, and the
// desktop's presses and releases reach the handlers on the UI thread.
TEST_F(PortalShortcutsTest, BindsEveryCombinationInOneSessionAndDeliversItsPresses) {
  if (!mode("grant-all")) GTEST_SKIP() << "runs with the stand-in granting everything";
  {
    PortalShortcuts shortcuts(ui, say);
    for (char key : {'O', 'T', 'S'})
      EXPECT_EQ(shortcuts.register_shortcut({.ctrl = true, .shift = true, .key = key}, record),
                std::nullopt);
    ASSERT_TRUE(eventually(ui, [] { return state().bound.size() == 3; }));
    const StandinState s = state();
    EXPECT_EQ(s.sessions, 1u);
    EXPECT_THAT(s.bound, UnorderedElementsAre("ctrl-shift-o", "ctrl-shift-t", "ctrl-shift-s"));

    g_variant_unref(standin("Press", g_variant_new("(s)", "ctrl-shift-t")));
    g_variant_unref(standin("Release", g_variant_new("(s)", "ctrl-shift-t")));
    g_variant_unref(standin("Press", g_variant_new("(s)", "ctrl-shift-o")));
    ASSERT_TRUE(eventually(ui, [&] { return events.size() == 3; }));
    EXPECT_THAT(events, ElementsAre(std::pair{'T', KeyState::Pressed},
                                    std::pair{'T', KeyState::Released},
                                    std::pair{'O', KeyState::Pressed}));
    EXPECT_TRUE(lines.get().empty());
  }
  // Quitting ends the session, which gives the combinations back to the desktop.
  ASSERT_TRUE(eventually(ui, [] { return state().open == 0; }));
}

// The desktop binds only two: the third is said, with its name, and the two still work.
TEST_F(PortalShortcutsTest, SaysWhichCombinationTheDesktopDidNotBind) {
  if (!mode("refuse-s")) GTEST_SKIP() << "runs with the stand-in refusing Ctrl+Shift+S";
  PortalShortcuts shortcuts(ui, say);
  for (char key : {'O', 'T', 'S'})
    shortcuts.register_shortcut({.ctrl = true, .shift = true, .key = key}, record);
  ASSERT_TRUE(eventually(ui, [&] { return !lines.get().empty(); }));
  EXPECT_THAT(lines.get(), ElementsAre(HasSubstr("Ctrl+Shift+S")));
  g_variant_unref(standin("Press", g_variant_new("(s)", "ctrl-shift-o")));
  ASSERT_TRUE(eventually(ui, [&] { return events.size() == 1; }));
  EXPECT_EQ(events.front(), (std::pair{'O', KeyState::Pressed}));
}

// The desktop keeps what the person chose: a later start finds the combinations bound and
// delivers their presses without putting the question up again.
TEST_F(PortalShortcutsTest, ALaterStartKeepsTheChoiceWithoutAskingAgain) {
  if (!mode("grant-all")) GTEST_SKIP() << "runs with the stand-in granting everything";
  // A start is ready once a press of Ctrl+Shift+S reaches it.
  const auto start_until_ready = [&] {
    events.clear();
    auto shortcuts = std::make_unique<PortalShortcuts>(ui, say);
    for (char key : {'O', 'T', 'S'})
      shortcuts->register_shortcut({.ctrl = true, .shift = true, .key = key}, record);
    EXPECT_TRUE(eventually(ui, [&] {
      const StandinState now = state();
      if (now.open == 1 && now.bound.size() == 3)
        g_variant_unref(standin("Press", g_variant_new("(s)", "ctrl-shift-s")));
      return !events.empty();
    }));
    return shortcuts;
  };
  start_until_ready().reset();
  ASSERT_TRUE(eventually(ui, [] { return state().open == 0; }));
  const unsigned asked = state().questions;
  EXPECT_GE(asked, 1u);
  const auto later = start_until_ready();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), (std::pair{'S', KeyState::Pressed}));
  EXPECT_EQ(state().questions, asked);
  EXPECT_TRUE(lines.get().empty());
}

// Quitting at any moment ends the adapter's thread, also just after the desktop's answer came,
// while the thread turns from the binding to waiting for presses.
TEST_F(PortalShortcutsTest, QuittingRightAfterTheBindingNeverHangs) {
  if (!mode("grant-all")) GTEST_SKIP() << "runs with the stand-in granting everything";
  for (int round = 0; round < 20; ++round) {
    const std::size_t sessions = state().sessions;
    auto shortcuts = std::make_unique<PortalShortcuts>(ui, say);
    shortcuts->register_shortcut({.ctrl = true, .shift = true, .key = 'O'}, record);
    ASSERT_TRUE(eventually(ui, [&] { return state().sessions > sessions; }));
    // Each round quits a little later, so the rounds sweep the binding and the turn after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
    const auto start = std::chrono::steady_clock::now();
    shortcuts.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "round " << round;
  }
}

// The screen picture through the Screenshot portal: the desktop's picture, cut to the area asked
// for; the file the portal saved it in is gone afterwards.
TEST(PortalScreensTest, ThePictureIsTheDesktopsAndItsFileIsRemoved) {
  if (!mode("grant-all")) GTEST_SKIP() << "runs with the stand-in granting everything";
  fakes::FakeScreens layout;
  layout.list = {{{0, 0, 4, 2}, {0, 0, 4, 2}, 1.0, true}};
  PortalScreens screens(layout, 5s);
  std::string error;
  const auto whole = screens.grab({0, 0, 4, 2}, error);
  ASSERT_TRUE(whole) << error;
  ASSERT_EQ(std::tie(whole->width, whole->height), std::make_tuple(4u, 2u));
  // Blue, green, red, x: the first pixel is red, the second row starts black then grey.
  const auto pixel = [&](const Image& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * image.width + x) * 4;
    return std::vector<int>(image.bgrx.begin() + static_cast<std::ptrdiff_t>(at),
                            image.bgrx.begin() + static_cast<std::ptrdiff_t>(at + 3));
  };
  EXPECT_EQ(pixel(*whole, 0, 0), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ(pixel(*whole, 2, 0), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(pixel(*whole, 1, 1), (std::vector<int>{128, 128, 128}));
  GVariant* last = standin("LastPicture", nullptr);
  ASSERT_NE(last, nullptr);
  const gchar* path = nullptr;
  g_variant_get(last, "(&s)", &path);
  EXPECT_FALSE(std::string(path).empty());
  EXPECT_FALSE(std::filesystem::exists(path)) << path;
  g_variant_unref(last);

  const auto part = screens.grab({2, 1, 2, 1}, error);
  ASSERT_TRUE(part) << error;
  ASSERT_EQ(std::tie(part->width, part->height), std::make_tuple(2u, 1u));
  EXPECT_EQ(pixel(*part, 0, 0), (std::vector<int>{0, 255, 255}));
}

// A refused picture and a desktop without the portal are errors with their reason, never a
// picture.
TEST(PortalScreensTest, ARefusalOrNoPortalIsAnErrorNotAPicture) {
  const bool cancel = mode("cancel"), real = mode("real-portal");
  if (!cancel && !real) GTEST_SKIP() << "runs with the stand-in refusing, and with the system's portal";
  fakes::FakeScreens layout;
  layout.list = {{{0, 0, 4, 2}, {0, 0, 4, 2}, 1.0, true}};
  PortalScreens screens(layout, 5s);
  std::string error;
  EXPECT_FALSE(screens.grab({0, 0, 4, 2}, error));
  if (cancel) EXPECT_EQ(error, "the screen picture was refused");
  else
    EXPECT_THAT(error, testing::AnyOf(HasSubstr("screenshot portal is not available"),
                                      HasSubstr("could not take the screen picture")));
}

// The stand-in runs once per mode; a mode no test knows would pass while testing nothing.
TEST(PortalStandin, RunsInAModeATestKnows) {
  const char* m = std::getenv("PORTAL_STANDIN_MODE");
  ASSERT_NE(m, nullptr);
  EXPECT_THAT((std::vector<std::string>{"grant-all", "refuse-s", "cancel", "real-portal"}),
              testing::Contains(std::string(m)));
}

// The person cancels the desktop's question: every combination is said, none is bound.
TEST_F(PortalShortcutsTest, APersonWhoDeclinesLeavesEveryCombinationUnbound) {
  if (!mode("cancel")) GTEST_SKIP() << "runs with the stand-in cancelling the binding";
  PortalShortcuts shortcuts(ui, say);
  for (char key : {'O', 'T', 'S'})
    shortcuts.register_shortcut({.ctrl = true, .shift = true, .key = key}, record);
  ASSERT_TRUE(eventually(ui, [&] { return lines.get().size() == 3; }));
  for (const std::string& line : lines.get()) EXPECT_THAT(line, HasSubstr("declined"));
  // The lines are the desktop's answer to one real request, not a guess made without asking.
  EXPECT_EQ(state().sessions, 1u);
}

// The system's own portal, started by the bus on demand: Debian 12's xdg-desktop-portal has no
// GlobalShortcuts, so each registration fails at once with the reason, which the program writes
// as "shortcut not available: ...".
TEST_F(PortalShortcutsTest, WithoutThePortalEveryRegistrationSaysWhy) {
  if (!mode("real-portal")) GTEST_SKIP() << "runs with the system's portal";
  PortalShortcuts shortcuts(ui, say);
  const auto start = std::chrono::steady_clock::now();
  for (char key : {'O', 'T', 'S'}) {
    const auto error = shortcuts.register_shortcut({.ctrl = true, .shift = true, .key = key}, record);
    ASSERT_TRUE(error);
    EXPECT_THAT(*error, HasSubstr(std::string("Ctrl+Shift+") + key));
    EXPECT_THAT(*error, HasSubstr("no global shortcuts"));
    EXPECT_THAT(*error, HasSubstr("org.freedesktop.portal.GlobalShortcuts"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

}  // namespace
}  // namespace talven::linux_platform
