#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/geometry.h"
#include "prefs/preferences.h"
#include "shell/module.h"

namespace talven::shell {
class App;
}

namespace talven::overlay {

inline constexpr int kOverlayWidth = 380, kOverlayHeight = 480;
inline constexpr int kOverlayMinWidth = 260, kOverlayMinHeight = 200;
inline constexpr std::chrono::milliseconds kBoundsSaveDelay{400};
inline constexpr std::chrono::seconds kPrebuildDelay{12};

// Where saved bounds go back at the first show: the first monitor whose work area holds at
// least 40 pixels of them across, their top edge no more than 10 pixels above it and their top
// 40 pixels inside it; the size is raised to the minimum. None when no monitor qualifies.
std::optional<Rect> restored_bounds(const prefs::Bounds& saved,
                                    const std::vector<Monitor>& monitors);

// The overlay window over the call: showing, hiding, placement and appearance.
class OverlayModule final : public shell::Module {
 public:
  explicit OverlayModule(shell::App& app) : app_(app) {}
  ~OverlayModule() override;
  void register_commands(shell::CommandTable& commands) override;
  // Prepares the overlay in advance when the person has allowed call audio and screen reading.
  void start() override;
  void stop() override;

  // Thread: any (window work runs on the UI thread). The tray and the shortcuts call these.
  void show_overlay();
  void hide_overlay();
  void toggle_overlay();
  bool overlay_visible();
  // Does nothing while no overlay exists.
  void set_click_through(bool on);
  // `level` in percent, as the tray offers it (100, 85, 75, 60): stored limited to 0.4-1.0.
  void set_overlay_opacity(double level);
  void apply_see_through();

 private:
  // Thread: UI. False when the window cannot be built.
  bool build_overlay();
  void on_moved_or_resized();
  void on_destroyed();
  void save_overlay_bounds(std::uint64_t n, std::stop_token stop);
  // Runs `task` on a thread of its own, joined at the end; finished ones are dropped.
  void start_thread(std::function<void(std::stop_token)> task);

  shell::App& app_;
  bool told_no_compositing_ = false;  // the log says it once; UI thread
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex threads_mutex_;
  bool stopping_ = false;
  std::list<Worker> threads_;
};

}  // namespace talven::overlay
