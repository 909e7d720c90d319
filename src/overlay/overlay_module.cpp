#include "overlay/overlay_module.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "diag/diag.h"
#include "i18n/i18n.h"
#include "overlay/see_through.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/ui_thread.h"
#include "shell/app.h"
#include "shell/window_labels.h"

namespace talven::overlay {

namespace {
const std::string kOverlay(shell::kOverlayWindow);
// Fully transparent: the page's own style paints the overlay root.
constexpr Rgba kClear{0, 0, 0, 0};
}  // namespace

std::optional<Rect> restored_bounds(const prefs::Bounds& saved,
                                    const std::vector<Monitor>& monitors) {
  // In 64 bits, so that extreme saved values cannot overflow the comparison.
  const std::int64_t x = saved.x, y = saved.y, width = saved.width;
  for (const Monitor& m : monitors) {
    const Rect& a = m.work_area;
    const std::int64_t right = std::int64_t{a.x} + a.width, bottom = std::int64_t{a.y} + a.height;
    if (x + 40 < right && x + width - 40 > a.x && y >= std::int64_t{a.y} - 10 && y + 40 < bottom) {
      const auto side = [](std::uint32_t v, int minimum) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, minimum, INT32_MAX));
      };
      return Rect{saved.x, saved.y, side(saved.width, kOverlayMinWidth),
                  side(saved.height, kOverlayMinHeight)};
    }
  }
  return std::nullopt;
}

OverlayModule::~OverlayModule() {
  stop();
  std::list<Worker> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  // Joined here, as `threads` ends; by now the UI thread runs no more tasks, so a thread that
  // waits for it gets its fallback.
}

void OverlayModule::register_commands(shell::CommandTable& commands) {
  using namespace shell;
  commands.add({"overlay_open", {}, CallerRule::CheckCaller, Pool::Worker,
                [this](const Invocation&, const DecodedArgs&) {
                  show_overlay();
                  return CommandResult::success();
                }});
  commands.add({"overlay_hide", {}, CallerRule::CheckCaller, Pool::Worker,
                [this](const Invocation&, const DecodedArgs&) {
                  hide_overlay();
                  return CommandResult::success();
                }});
  commands.add({"overlay_visible_get", {}, CallerRule::CheckCaller, Pool::Worker,
                [this](const Invocation&, const DecodedArgs&) {
                  return CommandResult::success(overlay_visible());
                }});
}

void OverlayModule::start() {
  if (!app_.state().preferences.get().capture_allowed) return;
  // Building a web view takes a while; doing it early, hidden, makes the first show quick.
  start_thread([this](std::stop_token stop) {
    if (!app_.ports().clock.sleep_for(kPrebuildDelay, stop)) return;
    if (app_.state().session_active.load()) return;
    run_on_ui(app_.ports().ui, [this] { build_overlay(); });
  });
}

void OverlayModule::stop() {
  // Only asked to stop here: this runs on the UI thread, which a saving thread may be waiting for.
  std::lock_guard lock(threads_mutex_);
  stopping_ = true;
  for (Worker& worker : threads_) worker.thread.request_stop();
}

void OverlayModule::start_thread(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(threads_mutex_);
  if (stopping_) return;
  threads_.remove_if([](const Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({done, std::jthread([task = std::move(task), done](std::stop_token stop) {
                        task(stop);
                        done->store(true);
                      })});
}

bool OverlayModule::build_overlay() {
  Desktop& desktop = app_.ports().desktop;
  if (desktop.has_window(kOverlay)) return true;
  const MonoTime started = app_.ports().clock.mono();
  const prefs::Prefs prefs = app_.state().preferences.get();

  WindowOptions o;
  o.label = kOverlay;
  o.title = std::string(i18n::ui_text(i18n::Text::overlay_title));
  o.url = "about:blank";
  o.width = kOverlayWidth;
  o.height = kOverlayHeight;
  o.min_width = kOverlayMinWidth;
  o.min_height = kOverlayMinHeight;
  o.frame = false;
  o.visible = false;
  o.always_on_top = true;
  o.on_all_workspaces = true;
  o.skip_taskbar = true;
  o.transparent = true;
  o.background = kClear;
  o.capture_excluded = prefs.hide_from_capture;
  // A new overlay receives the mouse, so no click-through cap here.
  o.init_scripts.push_back(see_through_script(see_through_alpha(prefs.overlay_opacity, false)));
  app_.add_service_page_rules(o);
  o.hooks.document_committed = [this](const std::string&) { apply_see_through(); };
  // Closing only hides; the hide runs after the close request has been answered.
  o.hooks.close_requested = [this] {
    app_.ports().ui.post([this] { hide_overlay(); });
    return false;
  };
  o.hooks.destroyed = [this] { on_destroyed(); };
  o.hooks.moved = [this](const Rect&) { on_moved_or_resized(); };
  o.hooks.resized = [this](const Rect&) { on_moved_or_resized(); };

  if (auto error = desktop.create_window(o)) {
    diag::log("overlay failed: " + *error);
    return false;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      app_.ports().clock.mono() - started);
  diag::log("overlay built in " + std::to_string(elapsed.count()) + " ms");
  app_.configure_service_webview(kOverlay);
  return true;
}

void OverlayModule::show_overlay() {
  diag::log("overlay show");
  const bool shown = run_on_ui(
      app_.ports().ui,
      [this] {
        if (!build_overlay()) return false;
        Desktop& desktop = app_.ports().desktop;
        if (!app_.state().overlay_shown_once.exchange(true)) {
          const auto saved = app_.state().preferences.get().overlay_bounds;
          if (saved)
            if (const auto bounds = restored_bounds(*saved, desktop.monitors()))
              desktop.set_outer_bounds(kOverlay, *bounds);
          desktop.navigate(kOverlay, app_.config().service_origins.front() + "/?overlay=1");
        }
        desktop.show(kOverlay);
        if (!told_no_compositing_ && !desktop.compositing()) {
          told_no_compositing_ = true;
          diag::log("no compositing manager: the overlay's see-through shows on black");
        }
        return true;
      },
      false);
  if (!shown) return;
  app_.refresh_tray_menu();
  app_.events().emit(shell::kEventOverlayVisible, true);
}

void OverlayModule::hide_overlay() {
  run_on_ui(app_.ports().ui, [this] {
    Desktop& desktop = app_.ports().desktop;
    if (!desktop.has_window(kOverlay)) return;
    if (desktop.is_visible(kOverlay)) diag::log("overlay hide");
    desktop.hide(kOverlay);
  });
  app_.refresh_tray_menu();
  app_.events().emit(shell::kEventOverlayVisible, false);
}

bool OverlayModule::overlay_visible() {
  Desktop& desktop = app_.ports().desktop;
  return run_on_ui(
      app_.ports().ui, [&] { return desktop.has_window(kOverlay) && desktop.is_visible(kOverlay); },
      false);
}

void OverlayModule::toggle_overlay() {
  if (overlay_visible()) hide_overlay();
  else show_overlay();
}

void OverlayModule::set_click_through(bool on) {
  Desktop& desktop = app_.ports().desktop;
  const bool exists = run_on_ui(
      app_.ports().ui,
      [&] {
        if (!desktop.has_window(kOverlay)) return false;
        app_.state().click_through.exchange(on);
        desktop.set_click_through(kOverlay, on);
        return true;
      },
      false);
  if (!exists) return;
  apply_see_through();
  app_.refresh_tray_menu();
}

void OverlayModule::set_overlay_opacity(double level) {
  const double opacity = std::clamp(level / 100.0, kMinAlpha, kMaxAlpha);
  {
    auto prefs = app_.state().preferences.lock();
    prefs->overlay_opacity = std::isnan(opacity) ? kMinAlpha : opacity;
    prefs::save_prefs(app_.ports().folders, *prefs);
  }
  apply_see_through();
  app_.refresh_tray_menu();
}

void OverlayModule::apply_see_through() {
  run_on_ui(app_.ports().ui, [this] {
    Desktop& desktop = app_.ports().desktop;
    if (!desktop.has_window(kOverlay)) return;
    const double opacity = app_.state().preferences.get().overlay_opacity;
    const double alpha = see_through_alpha(opacity, app_.state().click_through.load());
    desktop.eval_script(kOverlay, see_through_script(alpha));
  });
}

void OverlayModule::on_moved_or_resized() {
  const std::uint64_t n = app_.state().overlay_move_count.fetch_add(1) + 1;
  start_thread([this, n](std::stop_token stop) { save_overlay_bounds(n, stop); });
}

void OverlayModule::save_overlay_bounds(std::uint64_t n, std::stop_token stop) {
  if (!app_.ports().clock.sleep_for(kBoundsSaveDelay, stop)) return;
  // A later move or resize has a save of its own.
  if (app_.state().overlay_move_count.load() != n) return;
  const auto outer = run_on_ui(
      app_.ports().ui, [this] { return app_.ports().desktop.outer_bounds(kOverlay); },
      std::optional<Rect>{});
  if (!outer || outer->width < 0 || outer->height < 0) return;
  auto prefs = app_.state().preferences.lock();
  prefs->overlay_bounds = prefs::Bounds{outer->x, outer->y, static_cast<std::uint32_t>(outer->width),
                                        static_cast<std::uint32_t>(outer->height)};
  prefs::save_prefs(app_.ports().folders, *prefs);
}

void OverlayModule::on_destroyed() {
  app_.state().click_through.store(false);
  app_.state().overlay_shown_once.store(false);
  app_.refresh_tray_menu();
  app_.events().emit(shell::kEventOverlayVisible, false);
}

}  // namespace talven::overlay
