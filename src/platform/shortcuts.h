#pragma once
#include <functional>
#include <optional>
#include <string>

namespace talven {

struct Shortcut {
  bool ctrl = false, shift = false, alt = false;
  char key = 0;  // an upper-case letter
  bool operator==(const Shortcut&) const = default;
};

// "Ctrl+Shift+O": how the log and the person see a combination.
inline std::string shortcut_name(const Shortcut& s) {
  std::string name;
  if (s.ctrl) name += "Ctrl+";
  if (s.shift) name += "Shift+";
  if (s.alt) name += "Alt+";
  return name + s.key;
}

enum class KeyState { Pressed, Released };

// System-wide hot keys. Thread: UI only; handlers run on the UI thread.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // An error text when the combination cannot be taken (for example another program holds it).
  virtual std::optional<std::string> register_shortcut(
      const Shortcut& shortcut, std::function<void(const Shortcut&, KeyState)> handler) = 0;
};

}  // namespace talven
