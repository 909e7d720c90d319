// The X11 window list against a real X server and window manager (run under the test display).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/linux/x11_window_list.h"

namespace talven::linux_platform {
namespace {

using testing::Contains;
using testing::Not;

class X11Test : public testing::Test {
 protected:
  void SetUp() override {
    c_ = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_)) << "no display";
    ASSERT_TRUE(xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(c_, &ewmh_), nullptr));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  void TearDown() override {
    xcb_ewmh_connection_wipe(&ewmh_);
    xcb_disconnect(c_);
  }
  struct Setup {
    std::optional<std::string> net_wm_name, wm_name;
    bool pid = true;
  };
  // What a sandboxed or remote client sets.
  struct Claims {
    std::uint32_t pid;     // _NET_WM_PID, when Setup::pid
    std::string wm_class;  // "instance\0class\0"; empty: none
    std::string machine;   // WM_CLIENT_MACHINE; empty: none
  };
  xcb_window_t window(const Setup& setup,
                      const Claims& claims = {static_cast<std::uint32_t>(::getpid()), "", ""}) {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_->root, 0, 0, 80, 40, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, root_->root_visual, 0, nullptr);
    if (setup.net_wm_name)
      xcb_ewmh_set_wm_name(&ewmh_, w, static_cast<std::uint32_t>(setup.net_wm_name->size()),
                           setup.net_wm_name->data());
    if (setup.wm_name)
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(setup.wm_name->size()), setup.wm_name->data());
    if (setup.pid) xcb_ewmh_set_wm_pid(&ewmh_, w, claims.pid);
    for (const auto& [property, value] :
         {std::pair{XCB_ATOM_WM_CLASS, claims.wm_class},
          std::pair{XCB_ATOM_WM_CLIENT_MACHINE, claims.machine}})
      if (!value.empty())
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(value.size()), value.data());
    xcb_map_window(c_, w);
    xcb_flush(c_);
    return w;
  }
  void minimize(xcb_window_t w) {
    {
      // What a minimize asks of the window manager (ICCCM WM_CHANGE_STATE to IconicState).
      xcb_client_message_event_t event{};
      event.response_type = XCB_CLIENT_MESSAGE;
      event.format = 32;
      event.window = w;
      event.type = atom("WM_CHANGE_STATE");
      event.data.data32[0] = 3;
      xcb_send_event(c_, 0, root_->root,
                     XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                     reinterpret_cast<const char*>(&event));
    }
    xcb_flush(c_);
  }
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : 0;
    std::free(reply);
    return a;
  }
  // The titles the list shows once `done` holds of them (or after 4 s).
  std::vector<std::string> titles_when(std::function<bool(const std::vector<std::string>&)> done) {
    std::vector<std::string> titles;
    for (int i = 0; i < 200; ++i) {
      titles.clear();
      for (const auto& e : list_.enumerate()) titles.push_back(e.title);
      if (done(titles)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return titles;
  }

  std::uint32_t wm_state(xcb_window_t w) {
    const xcb_atom_t state = atom("WM_STATE");
    auto* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, state, state, 0, 1), nullptr);
    std::uint32_t value = 0;
    if (reply && xcb_get_property_value_length(reply) >= 4)
      value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    std::free(reply);
    return value;
  }
  static bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  xcb_connection_t* c_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  xcb_screen_t* root_ = nullptr;
  X11WindowList list_;
};

TEST_F(X11Test, TitlesProcessesAndWhatIsSkipped) {
  window({"Zoom Meeting", std::nullopt});
  window({std::nullopt, std::string("Legacy title")});  // WM_NAME only
  window({std::string("Bad \xFF\xFE bytes"), std::nullopt});
  const xcb_window_t minimized = window({"Minimized meeting", std::nullopt});
  window({"No process", std::nullopt, false});
  window({std::nullopt, std::nullopt});  // no title at all
  const auto titles = titles_when([](const auto& t) {
    return std::find(t.begin(), t.end(), "Minimized meeting") != t.end() && t.size() >= 4;
  });
  // Minimized (the window manager sets WM_STATE IconicState), it is still listed.
  minimize(minimized);
  ASSERT_TRUE(wait_until([&] { return wm_state(minimized) == 3; }));
  EXPECT_THAT(titles_when([](const auto&) { return true; }), Contains("Minimized meeting"));
  EXPECT_THAT(titles, Contains("Zoom Meeting"));
  EXPECT_THAT(titles, Contains("Legacy title"));
  EXPECT_THAT(titles, Contains("Bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"));
  EXPECT_THAT(titles, Contains("Minimized meeting"));  // a minimized window still counts
  EXPECT_THAT(titles, Not(Contains("No process")));
  for (const auto& e : list_.enumerate()) {
    if (e.title == "Zoom Meeting") {
      EXPECT_EQ(e.process_file, "talven_display_tests");
    }
  }
}

// A sandboxed app's _NET_WM_PID comes from its own process namespace, a remote app's from
// another machine: such windows are known by their class. The process the X server sees on the
// window's connection is this test; a pid that is not it cannot be the window's.
TEST_F(X11Test, WindowsWhosePidCannotBeTrustedAreKnownByTheirClass) {
  using namespace std::string_literals;
  const std::uint32_t other_pid = ::getppid();  // a real process, and not the window's owner
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  struct Case {
    Setup setup;
    Claims claims;
    std::string expected;  // empty: not listed
  } cases[] = {
      // Flathub's Zoom: its pid names some unrelated host process.
      {{"Zoom Meeting A", {}, true}, {other_pid, "zoom\0zoom\0"s, ""}, "zoom"},
      // A browser on another machine, shown here over X forwarding.
      {{"Meet - abc A", {}, true},
       {own_pid, "google-chrome\0Google-chrome\0"s, "elsewhere.example"},
       "chrome"},
      // No pid at all: the class says it.
      {{"Firefox A", {}, false}, {0, "Navigator\0firefox\0"s, ""}, "firefox"},
      // An untrusted pid and a class no meeting app has: nothing to go on.
      {{"Terminal A", {}, true}, {other_pid, "xterm\0XTerm\0"s, ""}, ""},
      // Trusted: this machine, and the pid is the owner's. The process wins over the class.
      {{"Own A", {}, true}, {own_pid, "zoom\0zoom\0"s, ""}, "talven_display_tests"},
  };
  for (const Case& k : cases) window(k.setup, k.claims);
  std::vector<WindowEntry> entries;
  for (int i = 0; i < 200; ++i) {
    entries = list_.enumerate();
    if (std::any_of(entries.begin(), entries.end(), [](const WindowEntry& e) {
          return e.title == "Own A";
        }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const Case& k : cases) {
    std::string found;
    for (const WindowEntry& e : entries)
      if (e.title == *k.setup.net_wm_name) found = e.process_file;
    EXPECT_EQ(found, k.expected) << *k.setup.net_wm_name;
  }
}

TEST(LinuxNames, ClassesMapOntoTheNamesTheCallTableKnows) {
  struct Case {
    const char *instance, *class_name, *expected;
  } cases[] = {
      {"zoom", "zoom", "zoom"},
      {"google-chrome", "Google-chrome", "chrome"},
      {"chromium-browser", "Chromium-browser", "chrome"},
      {"microsoft-edge", "Microsoft-edge", "msedge"},
      {"brave-browser", "Brave-browser", "brave"},
      {"Navigator", "firefox-esr", "firefox"},
      {"teams-for-linux", "teams-for-linux", "teams"},
      {"microsoft teams - preview", "Microsoft Teams - Preview", "teams"},
      {"CiscoCollabHost", "CiscoCollabHost", "CiscoCollabHost"},
      {"zoom", "", "zoom"},  // a class left empty: the instance
      {"", "", ""},
      {"xterm", "XTerm", ""},
      {"zoomer", "Zoomer", ""},  // whole names only
  };
  for (const Case& k : cases)
    EXPECT_EQ(windows_name_of_class(k.instance, k.class_name), k.expected) << k.instance;
}

TEST(LinuxNames, ClientMachineMatchesThisHostInAnyOfItsForms) {
  struct Case {
    const char *machine, *host;
    bool same;
  } cases[] = {
      {"", "box", true},          {"box", "box", true},           {"BOX", "box", true},
      {"box.lan", "box", true},   {"box", "box.example.org", true}, {"boxer", "box", false},
      {"box", "boxer", false},    {"other.lan", "box", false},    {"box.lan", "box.home", false},
  };
  for (const Case& k : cases) EXPECT_EQ(same_machine(k.machine, k.host), k.same) << k.machine;
}

TEST(LinuxNames, MapOntoTheWindowsNamesTheCallTableKnows) {
  EXPECT_EQ(windows_process_name("chromium"), "chrome");
  EXPECT_EQ(windows_process_name("firefox-esr"), "firefox");
  EXPECT_EQ(windows_process_name("teams-for-linux"), "teams");
  EXPECT_EQ(windows_process_name("zoom"), "zoom");
  EXPECT_EQ(windows_process_name("CiscoCollabHost"), "CiscoCollabHost");
}

}  // namespace
}  // namespace talven::linux_platform
