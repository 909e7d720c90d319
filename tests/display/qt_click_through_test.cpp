// Click-through of the Qt desktop adapter on a real X server and window manager (the test
// display): a click on a window that lets clicks through must reach the window beneath it, and
// must keep doing so after the window was hidden and shown again.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWebEngineProfile>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/linux/x11_window.h"
#include "platform/qt/qt_desktop.h"
#include "qt_spin.h"

namespace talven::qt {
namespace {

// An ordinary window as large as the screen that counts the button presses it receives; the
// window manager stacks the always-on-top window above it.
class Beneath {
 public:
  Beneath() : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t w = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, w);
    xcb_flush(c_);
  }
  ~Beneath() { xcb_disconnect(c_); }
  int presses() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      if ((event->response_type & 0x7f) == XCB_BUTTON_PRESS) ++presses_;
      std::free(event);
    }
    return presses_;
  }

 private:
  xcb_connection_t* c_;
  int presses_ = 0;
};

void click_at(int x, int y) {
  const std::string command =
      "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// A window built as the overlay is: frameless, on top, without a task-bar button.
WindowOptions overlay_like(const std::string& title) {
  WindowOptions o;
  o.label = "overlay";
  o.title = title;
  o.url = "about:blank";
  o.width = 300;
  o.height = 300;
  o.frame = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  return o;
}

TEST(QtClickThrough, ClicksReachTheWindowBeneathOnlyWhileOn) {
  Beneath beneath;
  spin_until([] { return false; }, 500);  // mapped by the window manager
  QWebEngineProfile profile;
  linux_platform::X11Windows native;
  QtDesktop desktop(profile, native);
  NoPages inbox;
  desktop.set_inbox(&inbox);
  WindowOptions o = overlay_like("click-through check");
  o.position = std::make_pair(200, 200);
  ASSERT_FALSE(desktop.create_window(o));
  ASSERT_TRUE(spin_until([&] { return desktop.is_visible("overlay"); }));
  spin_until([] { return false; }, 800);  // mapped and stacked by the window manager

  // Clicks go to the middle of the window wherever the window manager has it now: it may place
  // a window that is shown again somewhere else.
  // Each click a few pixels from the last: xdotool's synchronous move waits for the pointer to
  // move, and holds up the event loop meanwhile if it is already there.
  int clicks = 0;
  const auto click_middle = [&] {
    const auto bounds = desktop.outer_bounds("overlay");
    ASSERT_TRUE(bounds);
    const int step = 7 * clicks++;
    click_at(bounds->x + bounds->width / 2 - 40 + step, bounds->y + bounds->height / 2 - 40 + step);
  };

  // Off: the window takes the click. On: it goes through. Presses arrive in order, so when the
  // second click is seen below, the first one would have been seen before it.
  click_middle();
  ASSERT_TRUE(desktop.set_click_through("overlay", true));
  spin_until([] { return false; }, 300);
  click_middle();
  ASSERT_TRUE(spin_until([&] { return beneath.presses() >= 1; }));
  spin_until([] { return false; }, 300);
  EXPECT_EQ(beneath.presses(), 1);

  // Off again: the window takes the click; a following click with it on shows that order.
  ASSERT_TRUE(desktop.set_click_through("overlay", false));
  spin_until([] { return false; }, 300);
  click_middle();
  ASSERT_TRUE(desktop.set_click_through("overlay", true));
  spin_until([] { return false; }, 300);
  click_middle();
  ASSERT_TRUE(spin_until([&] { return beneath.presses() >= 2; }));
  spin_until([] { return false; }, 300);
  EXPECT_EQ(beneath.presses(), 2);

  // Still through after the window was hidden and shown again.
  desktop.hide("overlay");
  spin_until([&] { return !desktop.is_visible("overlay"); });
  desktop.show("overlay");
  spin_until([&] { return desktop.is_visible("overlay"); });
  spin_until([] { return false; }, 500);
  click_middle();
  EXPECT_TRUE(spin_until([&] { return beneath.presses() >= 3; }));
  desktop.destroy_all();
}

// The overlay has no task-bar button: once minimised, showing it is the only way back.
TEST(QtWindows, ShowingAMinimisedWindowRestoresIt) {
  QWebEngineProfile profile;
  linux_platform::X11Windows native;
  QtDesktop desktop(profile, native);
  NoPages inbox;
  desktop.set_inbox(&inbox);
  ASSERT_FALSE(desktop.create_window(overlay_like("minimise check")));
  ASSERT_TRUE(spin_until([&] { return desktop.is_visible("overlay"); }));
  spin_until([] { return false; }, 500);  // mapped by the window manager
  const auto mapped = [&] {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const auto id = static_cast<xcb_window_t>(desktop.window("overlay")->winId());
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr);
    const bool viewable = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    xcb_disconnect(c);
    return viewable;
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(desktop.minimize("overlay"));
    ASSERT_TRUE(spin_until([&] { return !desktop.is_visible("overlay") && !mapped(); }))
        << "round " << round;
    ASSERT_TRUE(desktop.show("overlay"));
    EXPECT_TRUE(spin_until([&] { return desktop.is_visible("overlay") && mapped(); }))
        << "round " << round;
  }
  desktop.destroy_all();
}

}  // namespace
}  // namespace talven::qt

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
