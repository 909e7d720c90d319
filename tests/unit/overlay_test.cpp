// The overlay window and its appearance, on fakes and the fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_fixture.h"
#include "overlay/overlay_module.h"
#include "overlay/see_through.h"
#include "prefs/preferences.h"

namespace talven::overlay {
namespace {

using shell::testing_app::AppTest;
using testing::ElementsAre;

// ---- placement ----

TEST(OverlayBounds, RestoredOnlyWhenEnoughOfThemLiesInAWorkArea) {
  // One monitor whose work area is 0,0 1920 x 1040, a second one to the right.
  const Monitor first{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true};
  const Monitor second{{1920, 100, 1280, 1024}, {1920, 100, 1280, 1024}, 1.0, false};
  struct Case {
    prefs::Bounds saved;
    std::optional<Rect> expected;
  };
  const Case cases[] = {
      {{100, 100, 380, 480}, Rect{100, 100, 380, 480}},
      {{1920 - 41, 100, 380, 480}, Rect{1879, 100, 380, 480}},  // x + 40 < right of the first
      {{3200 - 40, 200, 380, 480}, std::nullopt},               // x + 40 == right of the second
      {{-339, 100, 380, 480}, Rect{-339, 100, 380, 480}},       // right edge 41 px inside
      {{-340, 100, 380, 480}, std::nullopt},                    // right edge 40 px inside
      {{100, -10, 380, 480}, Rect{100, -10, 380, 480}},         // 10 px above the top
      {{100, -11, 380, 480}, std::nullopt},                     // 11 px above
      {{100, 999, 380, 480}, Rect{100, 999, 380, 480}},         // top 40 px inside: y + 40 < 1040
      {{100, 1000, 380, 480}, std::nullopt},
      {{2000, 50, 380, 480}, std::nullopt},  // over the second monitor, but above its top - 10
      {{2000, 90, 380, 480}, Rect{2000, 90, 380, 480}},
      {{100, 100, 200, 150}, Rect{100, 100, 260, 200}},  // raised to the minimum size
      {{5000, 100, 380, 480}, std::nullopt},             // the monitor is gone
      {{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
        std::numeric_limits<std::uint32_t>::max(), 480},
       std::nullopt},
      {{std::numeric_limits<std::int32_t>::min(), 100, std::numeric_limits<std::uint32_t>::max(),
        std::numeric_limits<std::uint32_t>::max()},
       Rect{std::numeric_limits<std::int32_t>::min(), 100, std::numeric_limits<std::int32_t>::max(),
            std::numeric_limits<std::int32_t>::max()}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(restored_bounds(c.saved, {first, second}), c.expected)
        << c.saved.x << "," << c.saved.y << " " << c.saved.width << "x" << c.saved.height;
  EXPECT_EQ(restored_bounds({100, 100, 380, 480}, {}), std::nullopt);
}

// ---- appearance ----

TEST(SeeThrough, AlphaIsCappedWhileClickingThroughAndLimited) {
  struct Case {
    double opacity;
    bool click_through;
    double alpha;
  };
  const Case cases[] = {{0.75, false, 0.75}, {0.75, true, 0.55}, {0.6, true, 0.55},
                        {1.0, false, 1.0},   {1.0, true, 0.55},  {0.3, false, 0.4},
                        {0.3, true, 0.4},    {1.5, false, 1.0},  {0.5, true, 0.5},
                        {std::nan(""), false, 0.4}};
  for (const Case& c : cases)
    EXPECT_EQ(see_through_alpha(c.opacity, c.click_through), c.alpha)
        << c.opacity << (c.click_through ? " click-through" : "");
}

TEST(SeeThrough, AlphaTextIsTheShortestDecimal) {
  const std::pair<double, const char*> cases[] = {{1.0, "1"},   {0.55, "0.55"}, {0.6, "0.6"},
                                                  {0.4, "0.4"}, {0.85, "0.85"}, {0.75, "0.75"},
                                                  {1.0 / 3, "0.3333333333333333"},
                                                  {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& [alpha, text] : cases) EXPECT_EQ(alpha_text(alpha), text);
}

TEST(SeeThrough, ScriptTextIsExact) {
  const std::string expected =
      "(() => { const css = 'html,body{background:transparent !important} "
      "[data-overlay-root]{background-color:rgba(7,11,29,0.55) !important} [data-overlay-root] "
      "*{text-shadow:0 1px 2px rgba(0,0,0,.85)}';          const first = "
      "!window.__talvenSeeThrough; window.__talvenSeeThrough = css;          const put = () => { "
      "const root = document.head || document.documentElement; if (!root) return;            "
      "const text = window.__talvenSeeThrough; let s = "
      "document.getElementById('talven-see-through');            if (!s) { s = "
      "document.createElement('style'); s.id = 'talven-see-through'; root.appendChild(s); }      "
      "      if (s.textContent !== text) s.textContent = text; };          try { put(); } catch "
      "(e) {}          if (first) { document.addEventListener('DOMContentLoaded', put);          "
      "new MutationObserver(() => { try { put(); } catch (e) {} }).observe(document, { "
      "childList: true, subtree: true }); } })();";
  EXPECT_EQ(see_through_script(0.55), expected);
  EXPECT_EQ(see_through_script(1.0).substr(0, 119),
            "(() => { const css = 'html,body{background:transparent !important} "
            "[data-overlay-root]{background-color:rgba(7,11,29,1)");
}

// ---- the window ----

class OverlayTest : public AppTest {
 protected:
  const std::string service = "https://www.talven.app/";
  int refreshes = 0;
  void SetUp() override {
    AppTest::SetUp();
    diag::install(std::make_shared<diag::Diagnostics>(clock, log_dir(), "0.4.6"));
    app->set_tray_refresher([this] { ++refreshes; });
  }
  OverlayModule& overlay() { return *app->find_module<OverlayModule>(); }
  // The main page listens for the overlay's visibility, as the service does.
  void listen() {
    page_sends("main", service, {{"id", 900}, {"op", "listen"}, {"event", "overlay-visible"}});
    ASSERT_TRUE(reply_to(900));
  }
  std::vector<std::string> overlay_calls() {
    std::vector<std::string> out;
    for (const std::string& c : desktop.calls())
      if (c.find("overlay") != std::string::npos) out.push_back(c);
    return out;
  }
  std::vector<bool> visibility_events() {
    std::vector<bool> out;
    for (const auto& d : transport.deliveries())
      if (d.message.value("event", "") == "overlay-visible") out.push_back(d.message["payload"]);
    return out;
  }
  long calls_starting(const std::string& prefix) {
    const auto calls = overlay_calls();
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& c) { return c.starts_with(prefix); });
  }
  WindowHooks hooks() { return desktop.windows.at("overlay").options.hooks; }
};

TEST_F(OverlayTest, OpenBuildsTheOverlayHiddenThenLoadsTheServiceAndShowsIt) {
  ui.serve_in_background();
  listen();
  EXPECT_EQ(call("main", service, "overlay_visible_get").value, false);
  EXPECT_TRUE(call("main", service, "overlay_open").ok);
  EXPECT_THAT(overlay_calls(),
              ElementsAre("create overlay about:blank", "set_user_agent overlay",
                          "navigate overlay https://www.talven.app/?overlay=1", "show overlay"));
  const WindowOptions& o = desktop.windows.at("overlay").options;
  EXPECT_EQ(o.title, "TALVEN overlay");
  EXPECT_EQ(std::tie(o.width, o.height, o.min_width, o.min_height),
            std::make_tuple(380, 480, 260, 200));
  EXPECT_FALSE(o.frame || o.visible || o.position);
  EXPECT_TRUE(o.always_on_top && o.on_all_workspaces && o.skip_taskbar && o.transparent &&
              o.resizable && o.capture_excluded);
  EXPECT_EQ(o.background.a, 0);
  ASSERT_EQ(o.init_scripts.size(), 2u);
  EXPECT_EQ(o.init_scripts[0], see_through_script(0.75));
  EXPECT_EQ(o.init_scripts[1], app->bridge_script());
  EXPECT_THAT(log_lines(), ElementsAre("overlay show", "overlay built in 0 ms"));
  EXPECT_EQ(call("main", service, "overlay_visible_get").value, true);

  // Closed by the window manager: hidden, not closed; the next open neither builds nor reloads.
  bool close_allowed = true;
  on_ui([&] { close_allowed = hooks().close_requested(); });
  EXPECT_FALSE(close_allowed);
  EXPECT_TRUE(fakes::eventually([&] { return overlay_calls().back() == "hide overlay"; }));
  EXPECT_TRUE(call("main", service, "overlay_open").ok);
  EXPECT_EQ(overlay_calls().back(), "show overlay");
  EXPECT_EQ(calls_starting("navigate"), 1);
  EXPECT_TRUE(fakes::eventually([&] { return visibility_events().size() == 3; }));
  EXPECT_THAT(visibility_events(), ElementsAre(true, false, true));
  EXPECT_EQ(refreshes, 3);
  EXPECT_THAT(log_lines(), ElementsAre("overlay show", "overlay built in 0 ms", "overlay hide",
                                       "overlay show"));
}

TEST_F(OverlayTest, FirstShowRestoresSavedBoundsAndAFailedBuildShowsNothing) {
  ui.serve_in_background();
  listen();
  desktop.monitor_list = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true}};
  app->state().preferences.lock()->overlay_bounds = prefs::Bounds{300, 200, 200, 150};
  desktop.fail_create = true;
  EXPECT_TRUE(call("main", service, "overlay_open").ok);
  EXPECT_THAT(log_lines(), ElementsAre("overlay show", "overlay failed: no window"));
  EXPECT_TRUE(visibility_events().empty());
  EXPECT_EQ(refreshes, 0);

  desktop.fail_create = false;
  EXPECT_TRUE(call("main", service, "overlay_open").ok);
  EXPECT_EQ(desktop.windows.at("overlay").outer, (Rect{300, 200, 260, 200}));
}

TEST_F(OverlayTest, WithoutACompositorTheLogSaysOnceThatSeeThroughShowsOnBlack) {
  ui.serve_in_background();
  desktop.composited = false;
  EXPECT_TRUE(call("main", service, "overlay_open").ok);
  EXPECT_TRUE(call("main", service, "overlay_hide").ok);
  EXPECT_TRUE(call("main", service, "overlay_open").ok);
  EXPECT_THAT(log_lines(),
              ElementsAre("overlay show", "overlay built in 0 ms",
                          "no compositing manager: the overlay's see-through shows on black",
                          "overlay hide", "overlay show"));
}

TEST_F(OverlayTest, HideWithoutAnOverlayStillTellsThePagesAndTheTray) {
  ui.serve_in_background();
  listen();
  EXPECT_TRUE(call("main", service, "overlay_hide").ok);
  EXPECT_TRUE(fakes::eventually([&] { return visibility_events().size() == 1; }));
  EXPECT_THAT(visibility_events(), ElementsAre(false));
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(overlay_calls().empty());
}

TEST_F(OverlayTest, DestroyedOverlayResetsItsStateAndIsBuiltAgainNextTime) {
  ui.serve_in_background();
  overlay().show_overlay();
  overlay().set_click_through(true);
  EXPECT_TRUE(app->state().click_through.load());
  on_ui([&] {
    auto destroyed = hooks().destroyed;
    desktop.windows.erase("overlay");
    destroyed();
  });
  EXPECT_FALSE(app->state().click_through.load());
  EXPECT_FALSE(app->state().overlay_shown_once.load());
  overlay().show_overlay();
  EXPECT_EQ(calls_starting("navigate"), 2);
}

TEST_F(OverlayTest, ServiceWindowOpenWithTheOverlayKeyShowsTheOverlay) {
  ui.serve_in_background();
  on_ui([&] {
    WindowOptions main = app->main_window_options();
    // A script's own request shows it too: only the browser needs the person's click.
    main.hooks.new_window("https://www.talven.app/?overlay=1", false);
  });
  EXPECT_TRUE(desktop.windows.count("overlay"));
  EXPECT_TRUE(desktop.windows.at("overlay").visible);
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(OverlayTest, ClickThroughAndOpacityChangeTheWindowAndTheStyle) {
  ui.serve_in_background();
  // Without an overlay nothing changes, neither the flag nor the menu.
  overlay().set_click_through(true);
  EXPECT_FALSE(app->state().click_through.load());
  EXPECT_EQ(refreshes, 0);

  overlay().show_overlay();
  const auto evals = [&] { return calls_starting("eval overlay"); };
  const auto before = evals();
  overlay().set_click_through(true);
  EXPECT_TRUE(app->state().click_through.load());
  EXPECT_EQ(overlay_calls().back(), "eval overlay");
  EXPECT_EQ(evals(), before + 1);
  EXPECT_THAT(overlay_calls(), testing::Contains("set_click_through overlay on"));

  struct Case {
    double level, stored;
  };
  for (const Case c : {Case{85, 0.85}, Case{100, 1.0}, Case{10, 0.4}, Case{255, 1.0},
                       Case{std::nan(""), 0.4}}) {
    overlay().set_overlay_opacity(c.level);
    EXPECT_EQ(prefs::load_prefs(folders).overlay_opacity, c.stored) << c.level;
  }
  EXPECT_EQ(evals(), before + 6);
  EXPECT_EQ(refreshes, 1 + 1 + 5);
}

TEST_F(OverlayTest, ABurstOfMovesWritesTheBoundsOnce) {
  ui.serve_in_background();
  overlay().show_overlay();
  ui.stop_serving();  // from here the test runs the UI thread's queue itself
  desktop.windows.at("overlay").outer = {10, 20, 400, 500};
  const auto moved = hooks().moved;
  const auto resized = hooks().resized;
  const int posted_before = ui.posted.load();
  const auto saved = [&] { return prefs::load_prefs(folders).overlay_bounds; };

  for (int i = 0; i < 5; ++i) {
    (i % 2 ? resized : moved)(Rect{});
    ASSERT_TRUE(clock.wait_for_sleepers(std::min(i + 1, 4)));
    clock.advance(std::chrono::milliseconds(100));
  }
  // 100 ms after the last event nothing is written; at 400 ms the last one saves.
  EXPECT_FALSE(saved());
  desktop.windows.at("overlay").outer = {-50, 30, 380, 480};
  clock.advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(fakes::eventually([&] { return ui.pending() == 1; }));
  ui.run_all();
  ASSERT_TRUE(fakes::eventually([&] { return saved().has_value(); }));
  EXPECT_EQ(saved(), (prefs::Bounds{-50, 30, 380, 480}));
  EXPECT_EQ(app->state().overlay_move_count.load(), 5u);
  // Every save thread ends with the module; only one of them ever asked for the bounds.
  app.reset();
  EXPECT_EQ(ui.posted.load() - posted_before, 1);
}

}  // namespace
}  // namespace talven::overlay
