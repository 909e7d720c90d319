#pragma once
#include <cstddef>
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
// Longer than any real version; the version is shown before the release is verified.
inline constexpr std::size_t kMaxVersionChars = 32;

// Reads the two top-level lines "version:" and "path:" of the feed (a leading UTF-8 byte-order
// mark is skipped). Anything else in the text is ignored. The version must be numbers and dots
// (1 to 4 of them) with an optional "-" suffix of letters, digits and dots, at most
// `kMaxVersionChars` long. The installer name must be a bare file name in UTF-8: it becomes a
// path under the download folder and part of an address, so "/", "\", ":", "..", a leading ".",
// a space at either end, a final ".", control characters or invalid UTF-8 make the whole feed
// unusable. Never throws.
std::variant<UpdateManifest, std::string> read_manifest(std::string_view text);

// Whether version `a` is newer than `b`: numeric parts compared from the left, missing parts 0,
// anything after the first "-" ignored, a part that is not a number counting as 0.
bool is_newer(std::string_view a, std::string_view b);

}  // namespace talven::update
