#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shortcuts.h"
#include "platform/ui_thread.h"

namespace talven::linux_platform {

// System-wide hot keys in a Wayland session, where an X grab only sees keys while an XWayland
// window has the focus: the desktop's GlobalShortcuts portal binds them. One portal session holds
// every combination for the program's life; the desktop may ask the person once when it is bound
// and keeps their choice. The binding is asked for once the registrations of one turn of the UI
// loop are in, on a thread of the adapter's own, so the UI never waits for the person's answer.
class PortalShortcuts final : public GlobalShortcuts {
 public:
  // `say` writes one line for a combination the desktop does not bind (standard error in the
  // program).
  explicit PortalShortcuts(UiThread& ui, std::function<void(const std::string&)> say,
                           std::chrono::milliseconds answer_timeout = std::chrono::minutes(2));
  ~PortalShortcuts() override;
  // Thread: UI. An error text when the desktop has no GlobalShortcuts portal; otherwise the
  // combination is bound shortly after, and a refusal is said through `say`.
  std::optional<std::string> register_shortcut(
      const Shortcut& shortcut, std::function<void(const Shortcut&, KeyState)> handler) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The portal's id of a combination ("ctrl-shift-o") and its preferred trigger in the form the
// desktop's shortcut settings use ("CTRL+SHIFT+o").
std::string portal_shortcut_id(const Shortcut& shortcut);
std::string portal_trigger(const Shortcut& shortcut);

}  // namespace talven::linux_platform
