#pragma once
#include <optional>
#include <string>

namespace talven {

// The system's own record that starts the program when the person signs in to the computer:
// the desktop session's autostart entry, the user's "Run" value. The program keeps no copy of
// it, because the person may change it in the system's settings at any time; ask each time.
// The start it records is a quiet one (the program's background option).
//
// Thread: any. Blocks for a small file or registry access only.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the system starts this program at sign-in, as its record says now. A record that
  // cannot be read counts as off.
  virtual bool enabled() const = 0;
  // Starts this program at sign-in, or no longer. An error text when the record could not be
  // changed; the record is then as it was.
  virtual std::optional<std::string> set_enabled(bool on) = 0;
};

}  // namespace talven
