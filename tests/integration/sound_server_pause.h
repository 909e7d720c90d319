// For the sound tests: a PulseAudio server of the test's own that it starts and stops at will,
// and a way to hold one thread of the program between two requests to the server.
#pragma once
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/pulse_loop.h"

namespace talven::linux_platform::testing_support {

// A server in a private runtime folder with one null sink, "late"; PULSE_SERVER points at it
// while this lives. It is stopped, and the variable restored, when this goes.
class PrivateSoundServer {
 public:
  explicit PrivateSoundServer(const std::string& tag)
      : dir_(std::filesystem::temp_directory_path() /
             ("talven-" + tag + "-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    if (const char* old = std::getenv("PULSE_SERVER")) saved_ = old;
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "pulse" / "native").string()).c_str(), 1);
  }
  ~PrivateSoundServer() {
    stop();
    if (saved_)
      setenv("PULSE_SERVER", saved_->c_str(), 1);
    else
      unsetenv("PULSE_SERVER");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool start() {
    return run(
        " pulseaudio --daemonize=yes --exit-idle-time=-1 --system=false -n"
        " --load=module-native-protocol-unix"
        " --load='module-null-sink sink_name=late sink_properties=device.description=Late'");
  }
  // Returns once the server has ended: --kill only asks, and a server still on its way out
  // refuses the next start.
  void stop() {
    run(" pulseaudio --kill");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (run(" pulseaudio --check") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  bool run(const std::string& command) const {
    return std::system(
               ("XDG_RUNTIME_DIR=" + dir_.string() + command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::filesystem::path dir_;
  std::optional<std::string> saved_;
};

// Counts the calls of a watch, from any thread.
class WatchCalls {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits up to `limit` for a call after the first `seen`; whether one came.
  bool wait_beyond(int seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Holds the thread given to `arm` right after the `nth` reply it waits for (counted from 1),
// with the main loop's lock let go, until `release`. Replies of other threads pass. Installed
// for the lifetime of this object, which must outlive every connection the test uses.
class PauseBetweenRequests {
 public:
  PauseBetweenRequests() {
    PulseLoop::set_between_requests([this] { on_reply(); });
  }
  ~PauseBetweenRequests() {
    release();
    PulseLoop::set_between_requests(nullptr);
  }
  PauseBetweenRequests(const PauseBetweenRequests&) = delete;
  PauseBetweenRequests& operator=(const PauseBetweenRequests&) = delete;

  void arm(std::thread::id thread, int nth) {
    std::lock_guard lock(mutex_);
    thread_ = thread;
    nth_ = nth;
    replies_ = 0;
    paused_ = false;
    released_ = false;
  }
  // Whether the armed thread is held now (waits up to `limit` for it to get there).
  bool wait_paused(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return paused_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void on_reply() {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() != thread_ || ++replies_ != nth_) return;
    paused_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id thread_;
  int nth_ = 0;
  int replies_ = 0;
  bool paused_ = false;
  bool released_ = false;
};

}  // namespace talven::linux_platform::testing_support
