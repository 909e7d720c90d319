// Physical bounds on two monitors at a scale factor other than 1, through the real Qt adapter.
// Run by qt_hidpi.sh: its own X server with one screen split into two RandR monitors side by
// side (960x1080 each), no window manager (so windows land exactly where they are put), and
// QT_SCALE_FACTOR=2.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWebEngineProfile>
#include <cstdlib>
#include <string>

#include "platform/linux/x11_window.h"
#include "platform/qt/qt_desktop.h"
#include "qt_spin.h"

namespace talven::qt {
namespace {

std::string text(const Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

TEST(QtHiDpi, MonitorsAndBoundsAreInPhysicalPixelsOnEveryMonitor) {
  ASSERT_EQ(QGuiApplication::screens().size(), 2) << "the two RandR monitors";
  ASSERT_DOUBLE_EQ(QGuiApplication::screens()[1]->devicePixelRatio(), 2.0);
  QWebEngineProfile profile;
  linux_platform::X11Windows native;
  QtDesktop desktop(profile, native);
  NoPages inbox;
  desktop.set_inbox(&inbox);

  // The monitors as the X server has them, not Qt's logical sizes nor scaled origins.
  const auto monitors = desktop.monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(text(monitors[0].bounds), "0,0 960x1080");
  EXPECT_EQ(text(monitors[1].bounds), "960,0 960x1080");
  EXPECT_DOUBLE_EQ(monitors[1].scale, 2.0);

  WindowOptions o;
  o.label = "overlay";
  o.title = "hidpi check";
  o.url = "about:blank";
  o.width = 150;  // logical: 300 physical pixels
  o.height = 100;
  o.frame = false;
  o.position = std::make_pair(1200, 100);  // on the second monitor
  ASSERT_FALSE(desktop.create_window(o));
  ASSERT_TRUE(spin_until([&] { return desktop.is_visible("overlay"); }));
  const auto placed = [&](const Rect& want) {
    return spin_until([&] {
      const auto now = desktop.outer_bounds("overlay");
      return now && text(*now) == text(want);
    });
  };
  EXPECT_TRUE(placed({1200, 100, 300, 200})) << text(*desktop.outer_bounds("overlay"));

  // Round trips of stored bounds, on each monitor and back.
  for (const Rect& bounds : {Rect{1000, 300, 500, 400}, Rect{100, 50, 400, 300},
                             Rect{1500, 700, 300, 200}}) {
    ASSERT_TRUE(desktop.set_outer_bounds("overlay", bounds));
    EXPECT_TRUE(placed(bounds)) << "asked " << text(bounds) << ", got "
                                << text(*desktop.outer_bounds("overlay"));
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
