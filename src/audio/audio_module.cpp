#include "audio/audio_module.h"

#include <future>

#include "audio/loopback.h"
#include "diag/diag.h"
#include "i18n/i18n.h"
#include "platform/audio.h"
#include "platform/dialogs.h"
#include "platform/os.h"
#include "prefs/preferences.h"
#include "shell/app.h"

namespace talven::audio {

namespace {
constexpr std::chrono::seconds kMutePoll{2};
constexpr const char* kSpeakersMutedEvent = shell::kEventSpeakersMuted;

std::string text_of(bool value) { return value ? "true" : "false"; }
}  // namespace

std::optional<std::string> AudioModule::permit_capture() {
  diag::log("capture asked");
  AppState& state = app_.state();
  if (!state.session_active.load()) return std::string(kStartSessionFirst);
  // One question at a time: a request that comes while it is open waits for the answer and then
  // finds the consent stored (or asks again after a refusal).
  std::lock_guard permit(state.permit_lock);
  if (state.preferences.get().capture_allowed) return std::nullopt;
  const bool allowed = app_.ports().dialogs.ask(
      std::string(i18n::ui_text(i18n::Text::permit_title)),
      std::string(i18n::ui_text(i18n::Text::permit_text)),
      std::string(i18n::ui_text(i18n::Text::permit_allow)),
      std::string(i18n::ui_text(i18n::Text::permit_cancel)));
  if (!allowed) return std::string(kCallAudioNotAllowed);
  set_capture_allowed(true);
  return std::nullopt;
}

void AudioModule::set_capture_allowed(bool on) {
  {
    auto prefs = app_.state().preferences.lock();
    prefs->capture_allowed = on;
    prefs::save_prefs(app_.ports().folders, *prefs);
  }
  if (!on) app_.stop_call_audio();
  app_.refresh_tray_menu();
}

bool AudioModule::speakers_muted() { return audio_.speakers_muted().value_or(false); }

void AudioModule::register_commands(shell::CommandTable& commands) {
  using namespace shell;
  // Starting call audio may ask the person for consent first, so it waits on the blocking pool.
  commands.add({"capture_start", {{"onFrame", ArgKind::Channel}}, CallerRule::CheckCaller,
                Pool::Blocking, [this](const Invocation&, const DecodedArgs& args) {
                  if (auto refusal = permit_capture()) return CommandResult::failure(*refusal);

                  std::promise<StartReport> report;
                  std::future<StartReport> started = report.get_future();
                  Clock& clock = app_.ports().clock;
                  std::jthread capture(
                      [&clock, &audio = audio_, report = std::move(report),
                       channel = args.channel("onFrame")](std::stop_token stop) mutable {
                        os::set_current_thread_name("talven-capture");
                        run_capture(clock, audio, std::move(report), stop, std::move(channel));
                      });
                  std::optional<std::string> failure;
                  try {
                    failure = started.get();
                  } catch (const std::future_error&) {
                    failure = kClosedChannel;  // the thread ended without a word
                  }
                  if (failure) {
                    diag::log("call audio failed: " + *failure);
                    return CommandResult::failure(*failure);  // `capture` is joined here
                  }

                  const bool muted = speakers_muted();
                  std::jthread watcher([this, muted](std::stop_token stop) {
                    os::set_current_thread_name("talven-mute");
                    bool last = muted;
                    while (app_.ports().clock.sleep_for(kMutePoll, stop)) {
                      const bool now = speakers_muted();
                      if (now == last) continue;
                      diag::log("speakers muted: " + text_of(now));
                      app_.events().emit(kSpeakersMutedEvent, now);
                      last = now;
                    }
                  });
                  // The earlier capture, if any, is stopped after the new one runs, and outside
                  // the lock: stopping waits for its threads.
                  std::optional<CaptureHandle> earlier = std::exchange(
                      *app_.state().call_audio.lock(),
                      CaptureHandle(std::move(capture), std::move(watcher)));
                  earlier.reset();
                  diag::log("call audio on (speakers muted: " + text_of(muted) + ")");
                  return CommandResult::success_text("{\"rate\":" + std::to_string(kOutputRate) +
                                                     ",\"muted\":" + text_of(muted) + "}");
                }});
  commands.add({"capture_stop", {}, CallerRule::CheckCaller, Pool::Worker,
                [this](const Invocation&, const DecodedArgs&) {
                  diag::log("call audio off");
                  app_.stop_call_audio();
                  return CommandResult::success();
                }});
  commands.add({"capture_permit", {}, CallerRule::CheckCaller, Pool::Blocking,
                [this](const Invocation&, const DecodedArgs&) {
                  if (auto refusal = permit_capture()) return CommandResult::failure(*refusal);
                  return CommandResult::success();
                }});
}

void AudioModule::stop() { app_.stop_call_audio(); }

AudioModule::~AudioModule() { app_.stop_call_audio(); }

}  // namespace talven::audio
