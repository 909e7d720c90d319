#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/audio.h"
#include "platform/desktop.h"
#include "shell/module.h"

namespace talven {
class Recorders;
class WindowList;
}  // namespace talven
namespace talven::shell {
class App;
}

namespace talven::calls {

inline constexpr std::chrono::seconds kOfferAgainAfter{900};
inline constexpr int kPromptWidth = 340, kPromptHeight = 166;
// The prompt's size plus a gap of 20 logical pixels to the work area's right and bottom edges.
inline constexpr int kPromptInsetX = 360, kPromptInsetY = 186;

// The prompt's place: `inset` logical pixels in from the work area's bottom-right corner, in
// physical pixels (scaled, truncated toward zero, saturated to 32 bits).
std::pair<std::int32_t, std::int32_t> prompt_position(const Rect& work_area, double scale);

// Call detection and the call prompt. Owns the detector thread; its stop signal is also kept in
// `AppState::detector_stop`, where the exit path finds it.
class CallsModule final : public shell::Module {
 public:
  CallsModule(shell::App& app, WindowList& windows, Recorders& recorders);
  ~CallsModule() override;
  void register_commands(shell::CommandTable& commands) override;
  // Start-up: detection runs when "detectCalls" is on.
  void start() override;
  void stop() override;

  // Stores "detectCalls", stops any running detector and starts a new one when `on`.
  // Thread: any but the detector itself.
  void set_call_detection(bool on);
  // Whether a call is going on now: a session, or (with detection on) a call by the detector's
  // rule. A yes refreshes `call_seen_at`. Thread: any worker.
  bool call_in_progress();
  // Offers a session for a call of `app` in the prompt window. Thread: UI.
  void offer_prompt(std::string_view app);
  // The prompt's answer. Thread: any worker.
  void prompt_choose(const std::string& choice);

  // A way to find the call's program for one call-audio capture, asked on its thread at each of
  // its scans: the recorders counted for the call chosen at the prompt (else the detector's
  // call at the first ask), followed when the program restarts or the call moves to another
  // application; none while no call program is known. Thread: any worker.
  std::function<std::optional<SoundProgram>()> call_program_finder();

  WindowOptions prompt_window_options(std::string_view app, bool hide_from_capture) const;

 private:
  void close_prompt();
  // The calls going on now, by the detector's rule.
  std::set<std::string_view> calls_now();
  // Sleeps one poll interval, or less when a recording stream opens or closes (or `stop`).
  void sleep_until_next_poll(std::stop_token stop);
  // Called by the recorders' watch, on the sound layer's thread.
  void recording_changed();

  shell::App& app_;
  WindowList& windows_;
  Recorders& recorders_;
  std::mutex detector_mutex_;
  // The detector's present sleep, which a change of recorders cuts short; and whether a change
  // came while it was not asleep, so that the next sleep is skipped.
  std::mutex wake_mutex_;
  std::stop_source wake_{std::nostopstate};
  bool wake_pending_ = false;
  std::jthread detector_;
};

}  // namespace talven::calls
