#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shortcuts.h"
#include "platform/ui_thread.h"

namespace talven::windows {

// System-wide hot keys with RegisterHotKey. A hot key belongs to the thread that registers it and
// arrives in that thread's queue, so one thread of this object's own owns a message-only window,
// registers every combination there and runs the message loop; presses are posted to the UI
// thread. Windows reports presses only (WM_HOTKEY has no release), and holding the keys down
// gives one press (MOD_NOREPEAT). Destruction unregisters everything and ends the thread.
class WinShortcuts final : public GlobalShortcuts {
 public:
  explicit WinShortcuts(UiThread& ui);
  ~WinShortcuts() override;
  // Thread: UI; blocks until the hot key thread has answered. An error text, the system's own
  // description, when the combination cannot be registered (another program or thread holds it).
  std::optional<std::string> register_shortcut(
      const Shortcut& shortcut, std::function<void(const Shortcut&, KeyState)> handler) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talven::windows
