#pragma once
#include <functional>
#include <future>
#include <type_traits>

namespace talven {

// The thread that runs the event loop, owns every window, the tray and the webviews.
class UiThread {
 public:
  virtual ~UiThread() = default;
  // Thread: any. Queues `task` to run on the UI thread in order with other work; returns false
  // when the event loop is gone (the task is dropped). Never blocks.
  virtual bool post(std::function<void()> task) = 0;
  // Thread: any.
  virtual bool is_ui_thread() const = 0;
  // Thread: any. True while the loop sits waiting for work: everything queued has run, and a
  // post now would run at once. Whoever only wants to know that the loop answers can then skip
  // waking it. A loop that cannot tell says false.
  virtual bool waiting_for_work() const { return false; }
};

// The event loop's life. Thread: any.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Asks the loop to end with `code`; the exit-requested and exit steps follow on the UI thread.
  virtual void request_exit(int code) = 0;
};

// Runs `fn` on the UI thread and waits for its result. Thread: any; on the UI thread it runs
// `fn` directly. Call without AppState locks held. When the loop is gone, or drops the task,
// the result is `fallback`.
template <class F, class R = std::invoke_result_t<F>>
  requires(!std::is_void_v<R>)
R run_on_ui(UiThread& ui, F fn, R fallback) {
  if (ui.is_ui_thread()) return fn();
  std::packaged_task<R()> task(std::move(fn));
  auto result = task.get_future();
  // The posted closure holds the only reference to the task. A loop that drops the closure
  // without running it (at exit) destroys the task, which breaks its promise and ends the wait
  // below; a reference kept here would keep the promise alive and the wait endless.
  if (!ui.post(
          [owned = std::make_shared<std::packaged_task<R()>>(std::move(task))] { (*owned)(); }))
    return fallback;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return fallback;
  }
}

// The same for a task without a result; returns whether it ran.
template <class F>
  requires std::is_void_v<std::invoke_result_t<F>>
bool run_on_ui(UiThread& ui, F fn) {
  return run_on_ui(ui, [fn = std::move(fn)]() mutable { fn(); return true; }, false);
}

}  // namespace talven
