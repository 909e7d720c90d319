#pragma once
// Start at sign-in through the current user's "Run" key.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/windows/win_link_registration.h"

namespace talven::windows {

inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Settings (Apps > Startup) and Task Manager keep their switch for each Run value; they
// leave the Run value itself in place.
inline constexpr const wchar_t* kStartupApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The Run value's command: the program's full path in quotes, then each argument after one
// space, as the installer writes it too: "C:\...\talven.exe" --background.
std::wstring run_command(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments);

// The string value `value_name` under <root>\<run_key> starts the program at sign-in. It is on
// while the value holds a command and the system's own switch for it (<root>\<approved_key>,
// a binary value of the same name) does not say off, which it does with an odd first byte.
// Switching on writes the command and removes that switch, which the system would otherwise
// keep off; switching off removes both values. Handles stay the caller's.
class WinAutostart final : public Autostart {
 public:
  WinAutostart(std::wstring value_name, std::vector<std::string> arguments,
               std::filesystem::path program = this_program(), HKEY root = HKEY_CURRENT_USER,
               std::wstring run_key = kRunKey, std::wstring approved_key = kStartupApprovedKey)
      : value_name_(std::move(value_name)),
        arguments_(std::move(arguments)),
        program_(std::move(program)),
        root_(root),
        run_key_(std::move(run_key)),
        approved_key_(std::move(approved_key)) {}
  bool enabled() const override;
  std::optional<std::string> set_enabled(bool on) override;

 private:
  std::wstring value_name_;
  std::vector<std::string> arguments_;
  std::filesystem::path program_;
  HKEY root_;
  std::wstring run_key_;
  std::wstring approved_key_;
};

}  // namespace talven::windows
