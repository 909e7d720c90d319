#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace talven::linux_platform {

// An action that launchers and docks offer on the program's entry (right-click): it starts the
// program with `argument`.
struct DesktopAction {
  std::string id;        // the action's key: letters, digits and "-"
  std::string argument;  // a plain option such as "--open"
  // The name, first without a locale (the default), then per desktop-entry locale ("de",
  // "sr@latin").
  std::vector<std::pair<std::string, std::string>> names;
};

// The program's desktop entry: it makes the desktop hand links of `scheme` to `program` (which
// starts with the link as its one argument), shows the program in launchers, and offers
// `actions` there, with the icon theme's icon `icon` (none when empty). None when the
// program's path cannot be written in an entry (a control character in it), or an action or the
// icon name is malformed.
std::optional<std::string> link_desktop_entry(const std::filesystem::path& program,
                                              const std::string& product_name,
                                              const std::string& scheme,
                                              const std::vector<DesktopAction>& actions = {},
                                              const std::string& icon = {});

// Registers the running program for a link scheme the freedesktop way: a per-user desktop entry
// in <data home>/applications, made the scheme's default handler with `xdg-mime default` unless
// it already is. Both steps are skipped when nothing changed, so every start may call it.
class XdgLinkRegistration final : public LinkRegistration {
 public:
  // `data_home`: the XDG data home; `entry_name`: the entry's file name ("<app id>.desktop");
  // `icon_png`: a 256x256 PNG for launchers, put in the user's hicolor icon theme under the
  // entry's name (none when empty).
  XdgLinkRegistration(std::optional<std::filesystem::path> data_home, std::string entry_name,
                      std::string product_name, std::vector<DesktopAction> actions = {},
                      std::string icon_png = {})
      : data_home_(std::move(data_home)),
        entry_name_(std::move(entry_name)),
        product_name_(std::move(product_name)),
        actions_(std::move(actions)),
        icon_png_(std::move(icon_png)) {}
  std::optional<std::string> register_scheme(const std::string& scheme) override;

 private:
  std::optional<std::filesystem::path> data_home_;
  std::string entry_name_;
  std::string product_name_;
  std::vector<DesktopAction> actions_;
  std::string icon_png_;
};

}  // namespace talven::linux_platform
