#include "platform/linux/xdg_autostart.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/linux/xdg_link_registration.h"

namespace talven::linux_platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// What an entry can carry: its string values are UTF-8 by the entry rules, and GLib reads back
// no value that is not, so an entry written with other bytes would never count as on.
bool writable(std::string_view text) {
  return !has_control(text) &&
         g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE;
}

// An option that needs no quoting on an Exec line.
bool is_plain_option(std::string_view option) {
  if (!option.starts_with("--") || option.size() == 2) return false;
  return std::all_of(option.begin() + 2, option.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A boolean key as the entry rules read it; `absent` when it is missing or not a boolean.
bool boolean_key(GKeyFile* file, const char* key, bool absent) {
  GError* raw = nullptr;
  const gboolean value = g_key_file_get_boolean(file, kGroup, key, &raw);
  if (raw != nullptr) {
    g_error_free(raw);
    return absent;
  }
  return value != FALSE;
}

std::optional<std::string> string_key(GKeyFile* file, const char* key) {
  gchar* value = g_key_file_get_string(file, kGroup, key, nullptr);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  g_free(value);
  return text;
}

// Whether a session would start the entry at `file`.
bool entry_on(const fs::path& file) {
  KeyFile keys(g_key_file_new());
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
  if (!g_key_file_has_group(keys.get(), kGroup)) return false;
  if (boolean_key(keys.get(), "Hidden", false)) return false;
  if (!boolean_key(keys.get(), "X-GNOME-Autostart-enabled", true)) return false;
  const auto exec = string_key(keys.get(), "Exec");
  if (!exec || exec->find_first_not_of(' ') == std::string::npos) return false;
  // A bare TryExec name is looked up in the session's PATH, which is not ours to guess.
  if (const auto try_exec = string_key(keys.get(), "TryExec")) {
    std::error_code ec;
    if (fs::path(*try_exec).is_absolute() && !fs::exists(*try_exec, ec)) return false;
  }
  return true;
}

bool is_there(const fs::path& file) {
  std::error_code ec;
  return fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::vector<fs::path> xdg_config_dirs(const EnvLookup& env) {
  return xdg_dirs(env, "XDG_CONFIG_DIRS", "/etc/xdg");
}

std::optional<fs::path> running_program() {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return std::nullopt;
  // A file replaced while it runs (a package upgrade) is named with this mark; the path still
  // names the program that the next sign-in should start.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = program.string();
  if (text.ends_with(kDeleted)) {
    text.resize(text.size() - kDeleted.size());
    if (fs::exists(text, ec)) program = text;
  }
  return program;
}

std::optional<std::string> autostart_entry_text(const fs::path& program,
                                                const std::vector<std::string>& arguments,
                                                const ProgramEntry& entry, bool hidden) {
  const std::string path = program.string();
  if (path.empty() || !program.is_absolute() || !writable(path) || !writable(entry.product_name) ||
      !writable(entry.icon))
    return std::nullopt;
  std::string exec = exec_argument(path);
  for (const std::string& argument : arguments) {
    if (!is_plain_option(argument)) return std::nullopt;
    exec += " " + argument;
  }
  KeyFile keys(g_key_file_new());
  g_key_file_set_string(keys.get(), kGroup, "Type", "Application");
  g_key_file_set_string(keys.get(), kGroup, "Name", entry.product_name.c_str());
  // Without the program (its package removed) the session passes the entry over quietly.
  g_key_file_set_string(keys.get(), kGroup, "TryExec", path.c_str());
  // Quoted and escaped as a string value already.
  g_key_file_set_value(keys.get(), kGroup, "Exec", exec.c_str());
  if (!entry.icon.empty()) g_key_file_set_string(keys.get(), kGroup, "Icon", entry.icon.c_str());
  g_key_file_set_boolean(keys.get(), kGroup, "Terminal", FALSE);
  if (hidden) g_key_file_set_boolean(keys.get(), kGroup, "Hidden", TRUE);
  gsize length = 0;
  gchar* data = g_key_file_to_data(keys.get(), &length, nullptr);
  if (data == nullptr) return std::nullopt;
  std::string text(data, length);
  g_free(data);
  return text;
}

std::optional<fs::path> XdgAutostart::user_entry() const {
  if (!config_home_) return std::nullopt;
  return *config_home_ / "autostart" / entry_.file_name;
}

bool XdgAutostart::system_entry_on() const {
  // The first entry of the name shadows those in less important folders.
  for (const fs::path& dir : config_dirs_) {
    const fs::path file = dir / "autostart" / entry_.file_name;
    if (is_there(file)) return entry_on(file);
  }
  return false;
}

bool XdgAutostart::enabled() const {
  if (const auto file = user_entry(); file && is_there(*file)) return entry_on(*file);
  return system_entry_on();
}

std::optional<std::string> XdgAutostart::write_user_entry(bool hidden) const {
  const auto file = user_entry();
  if (!file) return std::string("no config folder");
  if (!program_) return std::string("cannot name this program");
  const auto text = autostart_entry_text(*program_, arguments_, entry_, hidden);
  if (!text) return std::string("this program's path cannot be written in a desktop entry");
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return "cannot make " + file->parent_path().string() + ": " + ec.message();
  // Through a temporary file and a rename: a session never reads half an entry.
  GError* raw = nullptr;
  if (!g_file_set_contents(file->c_str(), text->data(), static_cast<gssize>(text->size()), &raw)) {
    const std::unique_ptr<GError, ErrorFree> error(raw);
    return "cannot write " + file->string() + ": " +
           (error ? std::string(error->message) : std::string("unknown error"));
  }
  return std::nullopt;
}

std::optional<std::string> XdgAutostart::set_enabled(bool on) {
  if (on) return write_user_entry(false);
  // The system's entry starts the program for every user who has none of their own.
  if (system_entry_on()) return write_user_entry(true);
  const auto file = user_entry();
  if (!file) return std::nullopt;  // no entry can exist
  std::error_code ec;
  fs::remove(*file, ec);
  // A file where the autostart folder would be holds no entry: nothing is on, so nothing needs
  // removing.
  if (ec == std::errc::not_a_directory) return std::nullopt;
  if (ec) return "cannot remove " + file->string() + ": " + ec.message();
  return std::nullopt;
}

}  // namespace talven::linux_platform
