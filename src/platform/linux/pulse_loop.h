#pragma once
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace talven::linux_platform {

// Holds a threaded main loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One PulseAudio client connection on a threaded main loop of its own, made on first use and
// made again on the next use after it broke, so a server that starts or restarts later is
// picked up. Every wait on the server is bounded by `reply_limit`.
//
// The hooks run on the main-loop thread with the loop locked. A class that overrides them must
// call `close()` first thing in its destructor, so that none runs into its members once they
// are gone.
class PulseLoop {
 public:
  PulseLoop(const char* thread_name, const char* client_name,
            std::chrono::milliseconds reply_limit);
  virtual ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  // Drops the connection and ends the main loop; afterwards `loop` is null. Called unlocked.
  void close();

  // Loop locked, from here on. A ready connection, made now if there is none or the last one
  // broke; whether there is one.
  bool connected();
  // Waits until `done` holds or the reply limit has passed; whether it holds.
  bool wait_until(const std::function<bool()>& done);
  // Waits for `op` and releases it; whether it completed on a connection that is still the
  // ready one, so the caller's next request can go to `context`. The wait lets go of the lock:
  // meanwhile another caller may have dropped a connection that failed (leaving none) or made a
  // new one, and a request on either would be lost or abort. Null (a refused request) is false.
  bool finish(pa_operation* op);
  // Whether the connection is still the ready one that `connection_number` was `mine` for: what
  // a caller that waited checks before it goes on with the connection it started on.
  bool still_ready(std::uint64_t mine) const;
  void drop_context();

  // For tests: called after each reply that `finish` waited for, with the lock let go as a wait
  // lets it go, so that a test can change the server between two requests of one call. Set it
  // before any loop is in use and clear it after; null (the default) costs nothing.
  static void set_between_requests(std::function<void()> hook);

  // Null when the loop could not be started (or after `close`): every use then finds no server.
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  // Counts the contexts made, so that a new one is never taken for the one it replaced (it may
  // even be at the same address).
  std::uint64_t connection_number = 0;
  // Whether `context` has been ready: only the loss of a working connection is news, not each
  // failed attempt to reach a server that is not there.
  bool was_ready = false;

 protected:
  // The connection has become ready (subscribe here), or a ready one was lost.
  virtual void on_ready(pa_context* ready) { (void)ready; }
  virtual void on_lost() {}
  // An event of the subscription.
  virtual void on_event(pa_context* from, pa_subscription_event_type_t type, std::uint32_t index) {
    (void)from, (void)type, (void)index;
  }
  // The context was let go; what was learnt from it is stale.
  virtual void on_dropped() {}

 private:
  static void state_changed(pa_context* from, void* self);
  static void event(pa_context* from, pa_subscription_event_type_t type, std::uint32_t index,
                    void* self);

  const char* const client_name_;
  const std::chrono::milliseconds reply_limit_;
};

}  // namespace talven::linux_platform
