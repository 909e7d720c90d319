/*
 * Runs one PulseAudio client connection on its own main-loop thread and turns the library's
 * asynchronous requests into blocking calls with a time limit. A caller holds the loop lock, calls
 * `connected` to get a ready context, issues a request on it and passes the operation to `finish`.
 * Both wait through `wait_until`, which sleeps on the loop's condition until a callback signals
 * it. Since sleeping releases the lock, `context` may be another one afterwards, and
 * `connection_number` tells them apart.
 */
#include "platform/linux/pulse_loop.h"

#include <pulse/rtclock.h>

#include <utility>

namespace talven::linux_platform {

namespace {
std::function<void()>& between_requests() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void PulseLoop::set_between_requests(std::function<void()> hook) {
  between_requests() = std::move(hook);
}

PulseLoop::PulseLoop(const char* thread_name, const char* client_name,
                     std::chrono::milliseconds reply_limit)
    : client_name_(client_name), reply_limit_(reply_limit) {
  loop = pa_threaded_mainloop_new();
  if (loop == nullptr) return;
  pa_threaded_mainloop_set_name(loop, thread_name);
  // On failure `loop` goes back to null, which `close` and `connected` test before they touch
  // anything.
  if (pa_threaded_mainloop_start(loop) < 0) {
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }
}

PulseLoop::~PulseLoop() { close(); }

void PulseLoop::close() {
  if (loop == nullptr) return;
  {
    // The lock must be released again before the stop below, which joins the loop thread and would
    // deadlock with it held.
    LoopLock lock(loop);
    drop_context();
  }
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
  loop = nullptr;
}

void PulseLoop::drop_context() {
  if (context == nullptr) return;
  // Callbacks go first: disconnecting changes the state, and `state_changed` would otherwise
  // report a deliberate drop as a loss.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
  context = nullptr;
  was_ready = false;
  on_dropped();
}

bool PulseLoop::wait_until(const std::function<bool()>& done) {
  if (done() || context == nullptr) return done();
  struct Alarm {
    pa_threaded_mainloop* loop;
    bool rang = false;
  } alarm{loop};
  const auto limit_us = static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(reply_limit_).count());
  // The library's wait has no timeout, so a timer on the loop wakes it; a limit of 5 s becomes
  // 5,000,000 µs here.
  pa_time_event* timer = pa_context_rttime_new(
      context, pa_rtclock_now() + limit_us,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* a = static_cast<Alarm*>(data);
        a->rang = true;
        pa_threaded_mainloop_signal(a->loop, 0);
      },
      &alarm);
  // Without a timer the wait could last forever, so only the present answer is given.
  if (timer == nullptr) return done();
  while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop);
  // Freed through the loop, as the context that made it may be gone by now; it must not outlive
  // `alarm` on this stack frame.
  pa_threaded_mainloop_get_api(loop)->time_free(timer);
  return done();
}

bool PulseLoop::connected() {
  if (loop == nullptr) return false;
  // A failed or terminated context never recovers, so it is replaced by a new one.
  if (context != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) drop_context();
  if (context == nullptr) {
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), client_name_);
    if (context == nullptr) return false;
    ++connection_number;
    pa_context_set_state_callback(context, &PulseLoop::state_changed, this);
    pa_context_set_subscribe_callback(context, &PulseLoop::event, this);
    // No autospawn: a server that is not there is simply not there; the next call tries again.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop_context();
      return false;
    }
  }
  pa_context* const mine = context;
  const bool settled = wait_until([&] {
    // Another caller may have given up on this connection while we waited.
    if (context != mine) return true;
    const auto state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (context != mine) return false;
  // A timeout also drops the context, so the next call starts a fresh attempt.
  if (!settled || pa_context_get_state(context) != PA_CONTEXT_READY) {
    drop_context();
    return false;
  }
  return true;
}

bool PulseLoop::finish(pa_operation* op) {
  if (op == nullptr) return false;
  // The request was just made on `context`.
  const std::uint64_t mine = connection_number;
  pa_operation_set_state_callback(
      op,
      [](pa_operation*, void* data) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
      },
      loop);
  if (!wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; })) {
    // Cancelling also guarantees that the callback, which points into our frame, never runs.
    pa_operation_cancel(op);
  }
  // Read before the unref, which may free the operation.
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  if (const auto& hook = between_requests()) {
    pa_threaded_mainloop_unlock(loop);
    hook();
    pa_threaded_mainloop_lock(loop);
  }
  return done && still_ready(mine);
}

bool PulseLoop::still_ready(std::uint64_t mine) const {
  return context != nullptr && connection_number == mine &&
         pa_context_get_state(context) == PA_CONTEXT_READY;
}

void PulseLoop::state_changed(pa_context* c, void* data) {
  auto* self = static_cast<PulseLoop*>(data);
  const auto state = pa_context_get_state(c);
  if (state == PA_CONTEXT_READY) {
    self->was_ready = true;
    // The exchange clears the flag, so one lost connection calls `on_lost` once.
    self->on_ready(c);
  } else if (!PA_CONTEXT_IS_GOOD(state) && std::exchange(self->was_ready, false)) {
    self->on_lost();
  }
  // Wakes the waiters in `wait_until`, which then test their conditions again.
  pa_threaded_mainloop_signal(self->loop, 0);
}

void PulseLoop::event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                      void* data) {
  static_cast<PulseLoop*>(data)->on_event(c, type, index);
}

}  // namespace talven::linux_platform
