#include "audio/audio_module.h"

#include <future>
#include <memory>
#include <utility>

#include "audio/capture_handle.h"
#include "audio/loopback.h"
#include "audio/program_capture.h"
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

// The call's program while "callSoundOnly" is on; every device otherwise.
class CallTarget final : public ProgramTarget {
 public:
  CallTarget(AppState& state, AudioModule::ProgramFinder finder)
      : state_(state), finder_(std::move(finder)) {}
  std::optional<SoundProgram> now() override {
    if (!finder_ || !state_.preferences.get().call_sound_only) return std::nullopt;
    return finder_();
  }

 private:
  AppState& state_;
  const AudioModule::ProgramFinder finder_;
};
}  // namespace

std::optional<std::string> AudioModule::permit_capture() {
  diag::log("capture asked");
  AppState& state = app_.state();
  if (!state.session_active.load()) return std::string(kStartSessionFirst);
  // One question at a time: a request that comes while it is open waits for the answer and then
  // finds the consent stored (or asks again after a refusal).
  std::lock_guard permit(state.permit_lock);
  if (state.preferences.get().capture_allowed) return std::nullopt;
  const bool allowed =
      app_.ports().dialogs.ask(std::string(i18n::ui_text(i18n::Text::permit_title)),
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

void AudioModule::set_call_sound_only(bool on) {
  {
    auto prefs = app_.state().preferences.lock();
    prefs->call_sound_only = on;
    prefs::save_prefs(app_.ports().folders, *prefs);
  }
  diag::log(std::string("call audio of the call's program only: ") + text_of(on));
  std::shared_ptr<ProgramTarget> running;
  {
    std::lock_guard lock(target_mutex_);
    running = target_.lock();
  }
  if (running) running->changed();
  app_.refresh_tray_menu();
}

bool AudioModule::speakers_muted() { return audio_.speakers_muted().value_or(false); }

shell::CommandResult AudioModule::start_capture(std::shared_ptr<PageChannel> page) {
  using shell::CommandResult;
  if (auto refusal = permit_capture()) return CommandResult::failure(*refusal);
  AppState& state = app_.state();
  // The session may have ended while the consent question was open.
  if (!state.session_active.load()) return CommandResult::failure(kStartSessionFirst);

  auto channel = std::make_shared<CaptureChannel>(std::move(page));
  std::promise<StartReport> report;
  std::future<StartReport> started = report.get_future();
  Clock& clock = app_.ports().clock;
  std::shared_ptr<ProgramTarget> target;
  if (call_program_) target = std::make_shared<CallTarget>(state, call_program_());
  {
    std::lock_guard lock(target_mutex_);
    target_ = target;
  }
  std::jthread capture([&clock, &audio = audio_, report = std::move(report), channel,
                        target](std::stop_token stop) mutable {
    os::set_current_thread_name("talven-capture");
    run_capture(clock, audio, std::move(report), stop, std::move(channel), std::move(target));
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
  const std::uint64_t id = next_capture_id_.fetch_add(1);
  std::optional<CaptureHandle> handle(std::in_place, id, std::move(channel), std::move(capture),
                                      std::move(watcher));
  std::optional<std::string> refusal;
  {
    // Checked again under the lock that stopping takes: a session that ended, or consent that
    // was withdrawn, while the devices were opening found nothing to stop, so this capture must
    // not start. The order is call_audio, then the preferences; nothing takes them the other way.
    auto running = state.call_audio.lock();
    if (!state.session_active.load())
      refusal = kStartSessionFirst;
    else if (!state.preferences.get().capture_allowed)
      refusal = kCallAudioNotAllowed;
    else
      std::swap(*running, handle);  // `handle` now holds the earlier capture, if any
  }
  // Stopped here, outside the lock: the refused new capture, or the one it replaces.
  handle.reset();
  if (refusal) return CommandResult::failure(*refusal);
  diag::log("call audio on (speakers muted: " + text_of(muted) + ")");
  return CommandResult::success_text("{\"rate\":" + std::to_string(kOutputRate) + ",\"muted\":" +
                                     text_of(muted) + ",\"capture\":" + std::to_string(id) + "}");
}

void AudioModule::register_commands(shell::CommandTable& commands) {
  using namespace shell;
  // Starting call audio may ask the person for consent first, so it waits on the blocking pool.
  commands.add({"capture_start",
                {{"onFrame", ArgKind::Channel}},
                CallerRule::CheckCaller,
                Pool::Blocking,
                [this](const Invocation&, const DecodedArgs& args) {
                  return start_capture(args.channel("onFrame"));
                }});
  // "capture" names the capture to stop (the number `capture_start` answered with); without it
  // whatever runs is stopped.
  commands.add({"capture_stop",
                {{"capture", ArgKind::Integer, true}},
                CallerRule::CheckCaller,
                Pool::Worker,
                [this](const Invocation&, const DecodedArgs& args) {
                  const auto capture = args.integer("capture");
                  if (capture) {
                    // An older capture's track stopping: the one running now goes on.
                    auto running = app_.state().call_audio.lock();
                    if (!running->has_value() || (*running)->id() != *capture)
                      return CommandResult::success();
                  }
                  diag::log("call audio off");
                  app_.stop_call_audio(capture);
                  return CommandResult::success();
                }});
  commands.add({"capture_permit",
                {},
                CallerRule::CheckCaller,
                Pool::Blocking,
                [this](const Invocation&, const DecodedArgs&) {
                  if (auto refusal = permit_capture()) return CommandResult::failure(*refusal);
                  return CommandResult::success();
                }});
}

// At the exit the capture is waited for here: the program is ending, and the workers that would
// otherwise wait for it are ending too.
void AudioModule::stop() { std::optional<CaptureHandle> ending = app_.state().call_audio.take(); }

AudioModule::~AudioModule() {
  std::optional<CaptureHandle> ending = app_.state().call_audio.take();
}

}  // namespace talven::audio
