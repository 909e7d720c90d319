#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/system.h"

namespace talven::linux_platform {

// The desktop entry that makes the desktop hand links of `scheme` to `program`: it starts the
// program with the link as its one argument. None when the program's path cannot be written in
// an entry (a control character in it).
std::optional<std::string> link_desktop_entry(const std::filesystem::path& program,
                                              const std::string& product_name,
                                              const std::string& scheme);

// Registers the running program for a link scheme the freedesktop way: a per-user desktop entry
// in <data home>/applications, made the scheme's default handler with `xdg-mime default` unless
// it already is. Both steps are skipped when nothing changed, so every start may call it.
class XdgLinkRegistration final : public LinkRegistration {
 public:
  // `data_home`: the XDG data home; `entry_name`: the entry's file name ("<app id>.desktop").
  XdgLinkRegistration(std::optional<std::filesystem::path> data_home, std::string entry_name,
                      std::string product_name)
      : data_home_(std::move(data_home)),
        entry_name_(std::move(entry_name)),
        product_name_(std::move(product_name)) {}
  std::optional<std::string> register_scheme(const std::string& scheme) override;

 private:
  std::optional<std::filesystem::path> data_home_;
  std::string entry_name_;
  std::string product_name_;
};

}  // namespace talven::linux_platform
