// On Linux Qt runs the UI thread's loop on GLib's default main context. The loop waits for work
// inside the context's poll function, so a poll function that flags the time spent inside the
// inner one tells, from any thread, whether the loop is idle, without waking it. Qt's own
// aboutToBlock/awake signals cannot tell this on GLib: they bracket the dispatch of the events
// as well as the wait.
#include <glib.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <atomic>

#include "platform/qt/loop_wait.h"

namespace talven::qt {
namespace {

std::atomic<bool> waiting{false};
GPollFunc inner_poll = nullptr;  // written once on the UI thread before the hook is installed

gint watched_poll(GPollFD* fds, guint count, gint timeout_ms) {
  // A poll that cannot block is part of a busy loop's work, not a wait.
  if (timeout_ms == 0) return inner_poll(fds, count, timeout_ms);
  waiting.store(true, std::memory_order_release);
  const gint ready = inner_poll(fds, count, timeout_ms);
  waiting.store(false, std::memory_order_release);
  return ready;
}

}  // namespace

bool watch_loop_waits() {
  auto* app = QCoreApplication::instance();
  auto* dispatcher = QAbstractEventDispatcher::instance();
  if (app == nullptr || QThread::currentThread() != app->thread() || dispatcher == nullptr ||
      !dispatcher->inherits("QEventDispatcherGlib"))
    return false;
  if (inner_poll != nullptr) return true;
  // The main thread's Qt loop runs on the default context (other threads get contexts of their own).
  GMainContext* context = g_main_context_default();
  inner_poll = g_main_context_get_poll_func(context);
  if (inner_poll == nullptr) inner_poll = g_poll;
  g_main_context_set_poll_func(context, watched_poll);
  return true;
}

bool loop_waiting() { return waiting.load(std::memory_order_acquire); }

}  // namespace talven::qt
