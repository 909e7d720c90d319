#pragma once
#include <string>
#include <string_view>
#include <variant>

namespace talven::update {

// What the update feed says: the newest version and its installer's file name on the server.
struct UpdateManifest {
  std::string version;
  std::string installer;
};

// The failure text of a feed the program cannot use.
inline constexpr std::string_view kBadFeed = "bad feed";

// Reads the two top-level lines "version:" and "path:" of the feed. Anything else in the text is
// ignored. The installer name must be a bare file name: it becomes a path under the download
// folder and part of an address, so "/", "\" and ".." make the whole feed unusable. Never throws.
std::variant<UpdateManifest, std::string> read_manifest(std::string_view text);

// Whether version `a` is newer than `b`: numeric parts compared from the left, missing parts 0,
// anything after the first "-" ignored, a part that is not a number counting as 0.
bool is_newer(std::string_view a, std::string_view b);

}  // namespace talven::update
