#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/linux_system.h"
#include "platform/system.h"

namespace talven::linux_platform {

// The program's desktop entry: it makes the desktop hand links of `scheme` to `program` (which
// starts with the link as its one argument), shows the program in launchers under `entry`'s
// name, icon and categories, and offers its actions there. None when the program's path cannot
// be written in an entry (a control character in it), or an action, the icon name, the class or
// a category is malformed.
std::optional<std::string> link_desktop_entry(const std::filesystem::path& program,
                                              const std::string& scheme, const ProgramEntry& entry);

// One argument of a desktop entry's Exec line, quoted and escaped as the entry rules say, as
// it is written in the file.
std::string exec_argument(const std::string& text);

// The system's data folders from XDG_DATA_DIRS, most important first; relative ones are ignored,
// as the XDG rules say.
// The absolute folders of a colon-separated XDG list variable, or of `fallback` when it is unset
// or empty; relative entries are passed over.
std::vector<std::filesystem::path> xdg_dirs(const EnvLookup& env, const char* variable,
                                            const char* fallback);
std::vector<std::filesystem::path> xdg_data_dirs(const EnvLookup& env);

// Runs a helper program without a shell (the first argument names it, looked up in PATH) and
// returns its standard output; none when it cannot start or does not exit with 0.
using RunHelper =
    std::function<std::optional<std::string>(const std::vector<std::string>& arguments)>;
RunHelper run_helper();

// Registers the running program for a link scheme the freedesktop way.
//
// An installed program (the first entry of its name in the system's data folders names this
// binary and takes the scheme's links) relies on that entry. Any other, such as a program run
// from its build folder, writes a per-user entry in <data home>/applications, with its icon in
// the user's hicolor theme. Either way the entry is made the scheme's default handler with
// `xdg-mime default` only when the scheme has none or already has this entry: another program's
// handler is the user's or that program's choice and stays. Writes and `xdg-mime default` are
// skipped when nothing changed, so every start may call it.
class XdgLinkRegistration final : public LinkRegistration {
 public:
  // `data_home`: the XDG data home; `data_dirs`: the system's data folders (xdg_data_dirs);
  // `icon_png`: a 256x256 PNG of the entry's icon, written per user only (none when empty).
  XdgLinkRegistration(std::optional<std::filesystem::path> data_home,
                      std::vector<std::filesystem::path> data_dirs, ProgramEntry entry,
                      std::string icon_png = {}, RunHelper run = run_helper())
      : data_home_(std::move(data_home)),
        data_dirs_(std::move(data_dirs)),
        entry_(std::move(entry)),
        icon_png_(std::move(icon_png)),
        run_(std::move(run)) {}
  std::optional<std::string> register_scheme(const std::string& scheme) override;

 private:
  // Whether the system's entry of our name is this program's and takes `scheme`'s links.
  bool system_entry_names(const std::filesystem::path& program, const std::string& scheme) const;
  std::optional<std::string> write_user_entry(const std::filesystem::path& program,
                                              const std::string& scheme) const;

  std::optional<std::filesystem::path> data_home_;
  std::vector<std::filesystem::path> data_dirs_;
  ProgramEntry entry_;
  std::string icon_png_;
  RunHelper run_;
};

}  // namespace talven::linux_platform
