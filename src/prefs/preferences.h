#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talven {
class Folders;
}

namespace talven::prefs {

// The overlay's last place and size, in physical pixels.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Bounds&) const = default;
};

// The person's settings, in the order of the keys in preferences.json.
struct Prefs {
  bool hide_from_capture = true;
  bool detect_calls = true;
  bool capture_allowed = false;
  std::optional<Bounds> overlay_bounds;
  double overlay_opacity = 0.75;
  std::optional<std::string> ui_lang;
  // Call audio takes only the call program's own sound when that program is known.
  bool call_sound_only = true;
  bool operator==(const Prefs&) const = default;
};

inline constexpr const char* kPrefsFile = "preferences.json";
inline constexpr const char* kOldPrefsFolder = "TALVEN";

// The written form: two-space indent, keys in order, no final line feed.
std::string serialize(const Prefs& prefs);
// Reads the written form (or any JSON object of these keys); none when the text is invalid as a
// whole: not UTF-8, malformed or trailing content, a duplicate key, a wrong type, an integer out
// of range, or "overlayBounds" without all four keys. Unknown keys are skipped.
std::optional<Prefs> parse(std::string_view text);
// The shortest decimal that reads back to `value`, always with a fraction or an exponent;
// "null" when it is not finite.
std::string format_opacity(double value);

// <roaming>/<application identifier>/preferences.json, and the older <roaming>/TALVEN/ one.
std::optional<std::filesystem::path> prefs_path(const Folders& folders);
std::optional<std::filesystem::path> old_prefs_path(const Folders& folders);

// Reads a file; none when it is missing, unreadable or invalid.
std::optional<Prefs> read_file(const std::filesystem::path& file);
// Writes the whole file atomically: a temporary file in the same folder, flushed to disk, then
// renamed over the old one, so a failed write never leaves a torn file. Errors are ignored;
// returns whether the file was replaced.
bool write_file(const std::filesystem::path& file, const Prefs& prefs);

// Start-up: the current file, else the older file (then written to the current place), else the
// defaults.
Prefs load_prefs(const Folders& folders);
void save_prefs(const Folders& folders, const Prefs& prefs);

}  // namespace talven::prefs
