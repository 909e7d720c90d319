#pragma once

namespace talven::qt {

// Whether the UI thread's event loop is blocked waiting for work. `watch_loop_waits` is called on
// the UI thread once its application object exists; it returns false where the loop cannot be
// watched, and `loop_waiting` then always says false. Thread of `loop_waiting`: any.
bool watch_loop_waits();
bool loop_waiting();

}  // namespace talven::qt
