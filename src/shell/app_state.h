#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "audio/capture_handle.h"
#include "platform/clock.h"
#include "prefs/preferences.h"
#include "update/pending_update.h"

namespace talven {

// A value behind its own mutex. Lock it for as short a time as possible, never two at once
// (except where a caller documents the order), and never while waiting for the UI thread, a
// dialog, the network or a file hash.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Locked {
   public:
    Locked(std::mutex& m, T& v) : lock_(m), value_(v) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };
  Locked lock() { return Locked(mutex_, value_); }
  // A copy taken under the lock.
  T get() {
    std::lock_guard guard(mutex_);
    return value_;
  }
  // Moves the value out, leaving a default one (an empty optional); the caller drops it after
  // the lock is released.
  T take() {
    std::lock_guard guard(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// The shared state of the program: one per process, created before the event loop starts and
// never replaced. Each field has its own lock or is atomic.
struct AppState {
  Guarded<prefs::Prefs> preferences;
  // Stop request of the running call detector.
  Guarded<std::optional<std::stop_source>> detector_stop;
  Guarded<std::optional<audio::CaptureHandle>> call_audio;
  // When each call application ("zoom", "teams", "meet", "webex") was last offered.
  Guarded<std::map<std::string, MonoTime>> prompt_shown_at;
  Guarded<std::optional<std::string>> prompt_app;
  // The call application the person started a session for from the prompt ("zoom", "meet"...).
  Guarded<std::optional<std::string>> call_app;
  Guarded<std::optional<update::PendingUpdate>> pending_update;
  Guarded<std::optional<MonoTime>> call_seen_at;
  // Serializes the call-audio consent question; taken before the preferences lock.
  std::mutex permit_lock;
  std::atomic<bool> session_active{false};
  std::atomic<bool> click_through{false};
  std::atomic<bool> update_launched{false};
  std::atomic<bool> update_waiting_for_call_end{false};
  std::atomic<bool> update_asking{false};
  std::atomic<bool> restart_after_install{false};
  // The exit was asked for with the quit option (an installer or uninstaller ending the running
  // program before it replaces the files): a pending update must not start an installer of its
  // own beside that one. It stays downloaded.
  std::atomic<bool> keep_update_at_exit{false};
  std::atomic<bool> overlay_shown_once{false};
  std::atomic<std::uint64_t> overlay_move_count{0};
};

}  // namespace talven
