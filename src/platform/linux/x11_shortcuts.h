#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shortcuts.h"
#include "platform/ui_thread.h"

namespace talven::linux_platform {

// System-wide hot keys on X11: passive key grabs on the root window, on a connection of its own
// that one thread reads. Each combination is grabbed with and without Caps Lock and Num Lock, so
// it works whatever lock keys are on. Presses and releases are posted to the UI thread.
class X11Shortcuts final : public GlobalShortcuts {
 public:
  explicit X11Shortcuts(UiThread& ui);
  ~X11Shortcuts() override;
  // Thread: UI. An error text when the display cannot be reached or the server refuses the grab
  // (another client holds the combination); then nothing of it stays grabbed.
  std::optional<std::string> register_shortcut(
      const Shortcut& shortcut, std::function<void(const Shortcut&, KeyState)> handler) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talven::linux_platform
