#include "calls/calls_module.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "app_info.h"
#include "calls/calls.h"
#include "i18n/i18n.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "platform/recorders.h"
#include "platform/ui_thread.h"
#include "platform/window_list.h"
#include "prefs/preferences.h"
#include "shell/app.h"
#include "shell/origin.h"
#include "shell/page_rules.h"
#include "shell/window_labels.h"
#include "util/url.h"

namespace talven::calls {

namespace {
const std::string kPrompt(shell::kPromptWindow);
const std::string kMain(shell::kMainWindow);

// Converting a double outside the 32-bit range to an integer is undefined behaviour, so the limits
// are tested before the cast. NaN is tested first because it would fail both comparisons and reach
// the cast.
std::int32_t trunc_saturated(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(value));
}

// The sum is formed in 64 bits, where three 32-bit inputs cannot overflow, and is clamped only at
// the end.
std::int32_t add_saturated(std::int64_t a, std::int64_t b, std::int64_t c) {
  const std::int64_t sum = a + b - c;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
}  // namespace

// For a work area at 0,0 of 1920 by 1040 and a scale of 1.5, the insets become 540 and 279, which
// puts the prompt at 1380,761.
std::pair<std::int32_t, std::int32_t> prompt_position(const Rect& work_area, double scale) {
  return {add_saturated(work_area.x, work_area.width, trunc_saturated(kPromptInsetX * scale)),
          add_saturated(work_area.y, work_area.height, trunc_saturated(kPromptInsetY * scale))};
}

CallsModule::CallsModule(shell::App& app, WindowList& windows, Recorders& recorders)
    : app_(app), windows_(windows), recorders_(recorders) {}

CallsModule::~CallsModule() {
  // The detector may be asleep on the clock; the stop request wakes it, and the join waits for it.
  std::lock_guard lock(detector_mutex_);
  // Assigning an empty jthread requests a stop and joins the old thread, so the detector no longer
  // uses this object when its members are destroyed.
  detector_ = {};
}

void CallsModule::register_commands(shell::CommandTable& commands) {
  using namespace shell;
  commands.add({"detect_calls_get",
                {},
                CallerRule::CheckCaller,
                Pool::Worker,
                [this](const Invocation&, const DecodedArgs&) {
                  return CommandResult::success(app_.state().preferences.get().detect_calls);
                }});
  commands.add({"detect_calls_set",
                {{"on", ArgKind::Boolean}},
                CallerRule::CheckCaller,
                Pool::Worker,
                [this](const Invocation&, const DecodedArgs& args) {
                  const bool on = args.flag("on");
                  set_call_detection(on);
                  return CommandResult::success(on);
                }});
  commands.add({"prompt_choose",
                {{"choice", ArgKind::Text}},
                CallerRule::PromptWindow,
                Pool::Worker,
                [this](const Invocation&, const DecodedArgs& args) {
                  prompt_choose(args.text("choice"));
                  return CommandResult::success();
                }});
}

void CallsModule::start() {
  if (app_.state().preferences.get().detect_calls) set_call_detection(true);
}

// Only asks the detector to stop and does not wait for it; the join happens in the destructor or
// at the next `set_call_detection`.
void CallsModule::stop() {
  if (auto detector = app_.state().detector_stop.take()) detector->request_stop();
}

void CallsModule::set_call_detection(bool on) {
  {
    auto prefs = app_.state().preferences.lock();
    prefs->detect_calls = on;
    prefs::save_prefs(app_.ports().folders, *prefs);
  }
  if (auto old = app_.state().detector_stop.take()) old->request_stop();
  std::lock_guard lock(detector_mutex_);
  detector_ = {};  // asks the old thread to stop (again) and waits: it wakes from its sleep at once
  if (!on) return;
  try {
    detector_ = std::jthread([this](std::stop_token stop) {
      os::set_current_thread_name("talven-calls");
      // A meeting joined or left shows first as a recording stream opening or closing: the
      // detector looks at once instead of at its next poll.
      const std::unique_ptr<RecorderWatch> watch =
          recorders_.watch([this] { recording_changed(); });
      CallTracker tracker;
      while (!stop.stop_requested()) {
        for (std::string_view fresh : tracker.poll(calls_now()))
          app_.ports().ui.post([this, fresh] { offer_prompt(fresh); });
        sleep_until_next_poll(stop);
      }
    });
  } catch (const std::system_error&) {
    return;  // no thread, no detection; the preference stays as stored
  }
  *app_.state().detector_stop.lock() = detector_.get_stop_source();
}

std::set<std::string_view> CallsModule::calls_now() {
  // Recorders first: a call whose stream has just closed may still show its window a moment
  // longer, never the other way round.
  const std::optional<RecordingState> recording = recorders_.recording();
  return calls_in(windows_.enumerate(), recording);
}

void CallsModule::sleep_until_next_poll(std::stop_token stop) {
  Clock& clock = app_.ports().clock;
  const MonoTime polled = clock.mono();
  std::stop_source wake;
  bool woken;
  {
    std::lock_guard lock(wake_mutex_);
    woken = std::exchange(wake_pending_, false);
    if (!woken) wake_ = wake;
  }
  if (!woken) {
    // The detector's own stop ends the sleep too.
    const std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    clock.sleep_for(kPollInterval, wake.get_token());
    std::lock_guard lock(wake_mutex_);
    wake_ = std::stop_source(std::nostopstate);
  }
  // A change that comes meanwhile is kept as pending and polled for after the gap.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - polled);
  if (since < kWokenPollGap) clock.sleep_for(kWokenPollGap - since, stop);
}

void CallsModule::recording_changed() {
  std::lock_guard lock(wake_mutex_);
  if (wake_.stop_possible())
    wake_.request_stop();
  else
    wake_pending_ = true;
}

std::function<std::optional<SoundProgram>()> CallsModule::call_program_finder() {
  struct Memory {
    std::optional<std::string> app;
    bool decided = false;
    std::optional<SoundProgram> last;
  };
  auto memory = std::make_shared<Memory>();
  memory->app = app_.state().call_app.get();
  return [this, memory]() -> std::optional<SoundProgram> {
    const std::optional<RecordingState> recording = recorders_.recording();
    const std::vector<WindowEntry> windows = windows_.enumerate();
    if (!memory->decided) {
      // The call is the one chosen at the prompt, else the detector's call when capture starts.
      memory->decided = true;
      if (!memory->app && app_.state().preferences.get().detect_calls) {
        const auto now = calls_in(windows, recording);
        if (!now.empty()) memory->app = std::string(*now.begin());
      }
    }
    if (!memory->app || !recording) return memory->last;
    auto counted = call_recorders(windows, *recording, *memory->app);
    if (counted.empty()) {
      // The call went on in another application: the capture follows it there.
      for (std::string_view other : calls_in(windows, recording)) {
        auto theirs = call_recorders(windows, *recording, other);
        if (theirs.empty()) continue;
        memory->app = std::string(other);
        counted = std::move(theirs);
        break;
      }
    }
    // While the program records nothing (its microphone muted) it is still the call's; once it
    // has ended the capture hears that from the audio layer.
    if (auto program = sound_program_of(counted)) memory->last = std::move(program);
    return memory->last;
  };
}

bool CallsModule::call_in_progress() {
  const bool detect = app_.state().preferences.get().detect_calls;
  if (!app_.state().session_active.load()) {
    if (!detect) return false;
    if (calls_now().empty()) return false;
  }
  *app_.state().call_seen_at.lock() = app_.ports().clock.mono();
  return true;
}

WindowOptions CallsModule::prompt_window_options(std::string_view app,
                                                 bool hide_from_capture) const {
  WindowOptions o;
  o.label = kPrompt;
  o.title = std::string(kProductName);
  // `app` goes into the query as it stands, which suits the plain lower-case identifiers of
  // calls.h; other text would need escaping.
  o.url = shell::local_page_url("prompt.html?app=" + std::string(app) +
                                "&lang=" + std::string(i18n::current_lang_code()));
  o.width = kPromptWidth;
  o.height = kPromptHeight;
  o.resizable = false;
  o.frame = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.focus = false;
  // A card to click, with nothing to type: it never takes the focus from the call.
  o.accepts_focus = false;
  o.visible = false;
  o.transparent = true;
  o.background = Rgba{0, 0, 0, 0};
  o.capture_excluded = hide_from_capture;
  o.hooks.navigation = [](const std::string& target) { return shell::on_local_navigation(target); };
  // Shown once its page has loaded: mapped before, it shows as an empty box that takes no click.
  shell::Ports& ports = app_.ports();
  // Only the first load: a later one must not bring back a prompt the person moved away from.
  o.hooks.loaded = [&ports, shown = std::make_shared<bool>(false)](bool) {
    // `exchange` returns false only on the first load, so later loads do nothing. The flag sits
    // behind a shared pointer so that every copy of this handler sees the same value.
    if (!std::exchange(*shown, true)) ports.desktop.show(kPrompt);
  };
  return o;
}

void CallsModule::offer_prompt(std::string_view app) {
  shell::Ports& ports = app_.ports();
  // This check and the next come before the offer time is written, so a call passed over during a
  // session, or without a main window, does not use up its waiting time.
  if (app_.state().session_active.load()) return;
  if (!ports.desktop.has_window(kMain)) return;
  {
    auto shown = app_.state().prompt_shown_at.lock();
    const MonoTime now = ports.clock.mono();
    const auto it = shown->find(std::string(app));
    // The wait is counted per application from its last accepted offer: one made at 100 s blocks
    // that application until 1000 s, while another may be offered meanwhile. A refused offer does
    // not extend the wait.
    if (it != shown->end() && now - it->second < kOfferAgainAfter) return;
    (*shown)[std::string(app)] = now;
  }
  // The new prompt uses the same label, so the old one has to go first; on the UI thread the close
  // is called directly and not queued behind the creation below.
  close_prompt();
  *app_.state().prompt_app.lock() = std::string(app);
  const bool hide = app_.state().preferences.get().hide_from_capture;
  WindowOptions options = prompt_window_options(app, hide);
  // With no monitor marked primary, the position keeps its default.
  for (const Monitor& monitor : ports.desktop.monitors())
    if (monitor.primary) options.position = prompt_position(monitor.work_area, monitor.scale);
  // It shows itself once its page has loaded.
  ports.desktop.create_window(options);
}

void CallsModule::close_prompt() {
  shell::Ports& ports = app_.ports();
  if (ports.ui.is_ui_thread())
    ports.desktop.close(kPrompt);
  else
    ports.ui.post([&ports] { ports.desktop.close(kPrompt); });
}

void CallsModule::prompt_choose(const std::string& choice) {
  const std::optional<std::string> app = app_.state().prompt_app.take();
  close_prompt();
  if ((choice != "interview" && choice != "meeting") || !app) return;
  *app_.state().call_app.lock() = *app;
  const std::string address = app_.config().service_origins.front() + "/?" +
                              form_encode({{"start", choice}, {"call", *app}});
  shell::Ports& ports = app_.ports();
  ports.ui.post([this, &ports, address] {
    if (!ports.desktop.has_window(kMain)) return;
    ports.desktop.navigate(kMain, address);
    app_.show_main();
  });
}

}  // namespace talven::calls
