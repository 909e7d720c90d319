#include "prefs/preferences.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "app_info.h"
#include "platform/os.h"
#include "platform/system.h"
#include "util/json.h"
#include "util/text.h"

namespace talven::prefs {

namespace fs = std::filesystem;

std::string format_opacity(double value) {
  if (!std::isfinite(value)) return "null";
  // Plain decimal, never an exponent (not every reader takes one): the shortest fixed-point
  // digits that read back to the same value. The longest, -1.8e308 or -5e-324 written out, take
  // under 330 characters.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string serialize(const Prefs& p) {
  const auto boolean = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\n";
  out += "  \"hideFromCapture\": " + std::string(boolean(p.hide_from_capture)) + ",\n";
  out += "  \"detectCalls\": " + std::string(boolean(p.detect_calls)) + ",\n";
  out += "  \"captureAllowed\": " + std::string(boolean(p.capture_allowed)) + ",\n";
  if (p.overlay_bounds) {
    const Bounds& b = *p.overlay_bounds;
    out += "  \"overlayBounds\": {\n";
    out += "    \"x\": " + std::to_string(b.x) + ",\n";
    out += "    \"y\": " + std::to_string(b.y) + ",\n";
    out += "    \"width\": " + std::to_string(b.width) + ",\n";
    out += "    \"height\": " + std::to_string(b.height) + "\n";
    out += "  },\n";
  } else {
    out += "  \"overlayBounds\": null,\n";
  }
  out += "  \"overlayOpacity\": " + format_opacity(p.overlay_opacity) + ",\n";
  out += "  \"uiLang\": " + (p.ui_lang ? json_quote(*p.ui_lang) : std::string("null")) + ",\n";
  out += "  \"callSoundOnly\": " + std::string(boolean(p.call_sound_only)) + "\n";
  out += "}";
  return out;
}

namespace {

// Strict readers: a present value of the wrong kind invalidates the whole file.
bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

template <class Int>
bool read_int(const Json& v, Int& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(n);
    return true;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
      return false;
    out = static_cast<Int>(n);
    return true;
  }
  return false;
}

std::optional<Bounds> read_bounds(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Bounds b;
  for (const char* key : {"x", "y", "width", "height"})
    if (!v.contains(key)) return std::nullopt;
  if (!read_int(v["x"], b.x) || !read_int(v["y"], b.y) || !read_int(v["width"], b.width) ||
      !read_int(v["height"], b.height))
    return std::nullopt;
  return b;
}

}  // namespace

std::optional<Prefs> parse(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // Only white space may surround the value; the parser would skip a byte-order mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The parser keeps the last of duplicate keys; a callback notices them so the file is refused.
  // Only the keys that are read count: the top level and "overlayBounds" directly below it. The
  // values of unknown keys are skipped whatever they hold, duplicates included.
  bool duplicate = false;
  std::set<std::string> top_keys, bounds_keys;
  std::string top_key;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& value) {
    if (event != Json::parse_event_t::key) return true;
    std::string key = value.get<std::string>();
    if (depth == 1) {
      if (!top_keys.insert(key).second) duplicate = true;
      top_key = std::move(key);
      if (top_key == "overlayBounds") bounds_keys.clear();
    } else if (depth == 2 && top_key == "overlayBounds") {
      if (!bounds_keys.insert(std::move(key)).second) duplicate = true;
    }
    return true;
  };
  const Json doc = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;

  Prefs p;
  for (const auto& [key, v] : doc.items()) {
    bool ok = true;
    if (key == "hideFromCapture") ok = read_bool(v, p.hide_from_capture);
    else if (key == "detectCalls") ok = read_bool(v, p.detect_calls);
    else if (key == "captureAllowed") ok = read_bool(v, p.capture_allowed);
    else if (key == "callSoundOnly") ok = read_bool(v, p.call_sound_only);
    else if (key == "overlayBounds") {
      if (v.is_null()) p.overlay_bounds.reset();
      else ok = (p.overlay_bounds = read_bounds(v)).has_value();
    } else if (key == "overlayOpacity") {
      ok = v.is_number();
      if (ok) p.overlay_opacity = v.get<double>();
    } else if (key == "uiLang") {
      if (v.is_null()) p.ui_lang.reset();
      else if (v.is_string()) p.ui_lang = v.get<std::string>();
      else ok = false;
    }
    if (!ok) return std::nullopt;
  }
  return p;
}

std::optional<fs::path> prefs_path(const Folders& folders) {
  const auto base = folders.roaming_data();
  if (!base) return std::nullopt;
  return *base / std::string(kAppIdentifier) / kPrefsFile;
}

std::optional<fs::path> old_prefs_path(const Folders& folders) {
  const auto base = folders.roaming_data();
  if (!base) return std::nullopt;
  return *base / kOldPrefsFolder / kPrefsFile;
}

std::optional<Prefs> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse(buffer.str());
}

bool write_file(const fs::path& file, const Prefs& prefs) {
  return os::replace_file(file, serialize(prefs));
}

Prefs load_prefs(const Folders& folders) {
  if (const auto path = prefs_path(folders))
    if (auto current = read_file(*path)) return *current;
  if (const auto old_path = old_prefs_path(folders)) {
    if (auto old = read_file(*old_path)) {
      save_prefs(folders, *old);
      return *old;
    }
  }
  return Prefs{};
}

void save_prefs(const Folders& folders, const Prefs& prefs) {
  if (const auto path = prefs_path(folders)) write_file(*path, prefs);
}

}  // namespace talven::prefs
