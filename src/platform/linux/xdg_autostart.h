#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/linux/linux_system.h"
#include "platform/system.h"

namespace talven::linux_platform {

// The system's config folders from XDG_CONFIG_DIRS, most important first (/etc/xdg when unset);
// relative ones are ignored, as the XDG rules say.
std::vector<std::filesystem::path> xdg_config_dirs(const EnvLookup& env);

// This program's file as the system names it (/proc/self/exe), also after a package upgrade
// replaced it on disk; none when it cannot be named.
std::optional<std::filesystem::path> running_program();

// The autostart entry for `program` started with `arguments` (plain options), named and shown
// as `entry` says; `hidden` writes the entry that switches off one of the system's config
// folders. None when the path cannot be written in an entry (a control character in it, or
// bytes that are not UTF-8).
std::optional<std::string> autostart_entry_text(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                const ProgramEntry& entry, bool hidden = false);

// Start at sign-in the freedesktop way: an entry named like the program's desktop entry in
// <config home>/autostart, which desktop sessions run when the person signs in. An entry of the
// same name in a system config folder (<dir>/autostart) counts while the user has none, and is
// switched off for this user by a user entry with Hidden=true, as the autostart rules say.
//
// An entry is on unless it is hidden, says X-GNOME-Autostart-enabled=false (GNOME's own
// switch), cannot be read, has no Exec, or names in TryExec a program that is not there (a
// removed package's entry). Switching off removes the user's entry; switching on writes it
// for the running program with the given arguments.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::optional<std::filesystem::path> config_home,
               std::vector<std::filesystem::path> config_dirs, ProgramEntry entry,
               std::optional<std::filesystem::path> program, std::vector<std::string> arguments)
      : config_home_(std::move(config_home)),
        config_dirs_(std::move(config_dirs)),
        entry_(std::move(entry)),
        program_(std::move(program)),
        arguments_(std::move(arguments)) {}
  bool enabled() const override;
  std::optional<std::string> set_enabled(bool on) override;

  // The user's entry; none without a config home.
  std::optional<std::filesystem::path> user_entry() const;

 private:
  // Whether the first system entry of the name is on; false when there is none.
  bool system_entry_on() const;
  std::optional<std::string> write_user_entry(bool hidden) const;

  std::optional<std::filesystem::path> config_home_;
  std::vector<std::filesystem::path> config_dirs_;
  ProgramEntry entry_;
  std::optional<std::filesystem::path> program_;
  std::vector<std::string> arguments_;
};

}  // namespace talven::linux_platform
