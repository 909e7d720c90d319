#include "platform/linux/xdg_link_registration.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace talven::linux_platform {

namespace fs = std::filesystem;

namespace {

// A scheme name as URLs allow it; anything else never reaches a helper program's arguments.
bool is_scheme_name(const std::string& scheme) {
  if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

// Plain paths stay unquoted: xdg-open reads the program as the Exec line's first word and does
// not undo quotes. Others are quoted as the desktop-entry rules say, with the characters that
// quoting does not cover escaped, then escaped once more as a string value (each backslash
// doubled); "%" is doubled so it is no field code.
std::string exec_argument(const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == '@';
  });
  if (plain) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (const char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

namespace {

std::optional<std::string> run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::array<int, 2> out{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (started == 0) {
    std::array<char, 4096> buffer{};
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (started != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A string value: backslashes doubled, as the desktop-entry rules escape them.
std::string value_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool is_action_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// An option that needs no quoting on an Exec line.
bool is_plain_option(std::string_view option) {
  return option.starts_with("--") && is_action_key(option.substr(2));
}

// A locale key as in "Name[sr@latin]": lang, then _COUNTRY, .ENCODING or @MODIFIER parts.
bool is_locale_key(std::string_view locale) {
  return std::all_of(locale.begin(), locale.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '@' || c == '.' || c == '-';
  });
}

// Writes `content` to `file` through a temporary file, unless the file holds it already.
std::optional<std::string> write_if_changed(const fs::path& file, const std::string& content) {
  std::string present;
  {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    present = text.str();
  }
  if (present == content) return std::nullopt;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!(out << content) || !out.flush()) return "cannot write " + file.string();
  }
  fs::rename(temporary, file, ec);
  if (ec) return "cannot write " + file.string() + ": " + ec.message();
  return std::nullopt;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// The program that the first word of an Exec value names: the string value's escapes undone,
// then the entry rules' quoting, then "%%" read as "%". Empty when the quoting is malformed.
fs::path exec_program(std::string_view exec) {
  std::string value;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      value += exec[i];
      continue;
    }
    switch (const char next = exec[++i]) {
      case 's':
        value += ' ';
        break;
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      default:
        value += next;
    }
  }
  std::string word;
  std::size_t i = 0;
  if (!value.empty() && value[0] == '"') {
    for (i = 1; i < value.size() && value[i] != '"'; ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      word += value[i];
    }
    if (i == value.size()) return {};
  } else {
    for (; i < value.size() && value[i] != ' '; ++i) word += value[i];
  }
  std::string program;
  for (std::size_t j = 0; j < word.size(); ++j) {
    program += word[j];
    if (word[j] == '%' && j + 1 < word.size() && word[j + 1] == '%') ++j;
  }
  return program;
}

// The keys of an entry's [Desktop Entry] group that say whose it is and what it takes.
struct EntryKeys {
  std::string exec;
  std::string mime_types;
  bool hidden = false;
};

EntryKeys read_entry_keys(const fs::path& file) {
  EntryKeys keys;
  std::ifstream in(file);
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_main_group || equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    const auto start = line.find_first_not_of(' ', equals + 1);
    const std::string value = start == std::string::npos ? "" : line.substr(start);
    if (key == "Exec") keys.exec = value;
    if (key == "MimeType") keys.mime_types = value;
    if (key == "Hidden") keys.hidden = value == "true";
  }
  return keys;
}

bool lists(const std::string& list, const std::string& item) {
  std::istringstream items(list);
  std::string one;
  while (std::getline(items, one, ';'))
    if (one == item) return true;
  return false;
}

}  // namespace

RunHelper run_helper() { return run; }

std::vector<fs::path> xdg_dirs(const EnvLookup& env, const char* variable, const char* fallback) {
  auto value = env(variable);
  if (!value || value->empty()) value = fallback;
  std::vector<fs::path> dirs;
  std::istringstream parts(*value);
  std::string dir;
  while (std::getline(parts, dir, ':'))
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
  return dirs;
}

std::vector<fs::path> xdg_data_dirs(const EnvLookup& env) {
  return xdg_dirs(env, "XDG_DATA_DIRS", "/usr/local/share/:/usr/share/");
}

namespace {
// Desktop entries tag Serbian in Latin script, the program's "sr", as "sr@latin"; the program's
// other language codes are theirs as they are.
std::string desktop_locale(const std::string& code) { return code == "sr" ? "sr@latin" : code; }
}  // namespace

std::optional<std::string> link_desktop_entry(const fs::path& program, const std::string& scheme,
                                              const ProgramEntry& program_entry) {
  const std::string path = program.string();
  if (!is_scheme_name(scheme) || path.empty() || has_control(path)) return std::nullopt;
  const std::string& icon = program_entry.icon;
  if (!icon.empty() && !is_locale_key(icon)) return std::nullopt;  // a plain name, no path
  if (has_control(program_entry.wm_class)) return std::nullopt;
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      value_text(program_entry.product_name) +
      "\n"
      "Exec=" +
      exec_argument(path) +
      " %u\n"
      "Terminal=false\n"
      "MimeType=x-scheme-handler/" +
      scheme + ";\n";
  if (!icon.empty()) entry += "Icon=" + icon + "\n";
  if (!program_entry.wm_class.empty())
    entry += "StartupWMClass=" + value_text(program_entry.wm_class) + "\n";
  if (!program_entry.categories.empty()) {
    entry += "Categories=";
    for (const std::string& category : program_entry.categories) {
      if (!is_action_key(category)) return std::nullopt;
      entry += category + ";";
    }
    entry += "\n";
  }
  if (program_entry.actions.empty()) return entry;
  std::string list;
  std::string sections;
  for (const LauncherAction& action : program_entry.actions) {
    if (!is_action_key(action.id) || !is_plain_option(action.argument) || action.names.empty() ||
        !action.names.front().first.empty())
      return std::nullopt;
    list += action.id + ";";
    sections += "\n[Desktop Action " + action.id + "]\n";
    for (const auto& [code, name] : action.names) {
      const std::string locale = desktop_locale(code);
      if (!is_locale_key(locale) || has_control(name)) return std::nullopt;
      sections += "Name" + (locale.empty() ? std::string() : "[" + locale + "]") + "=" +
                  value_text(name) + "\n";
    }
    sections += "Exec=" + exec_argument(path) + " " + action.argument + "\n";
  }
  return entry + "Actions=" + list + "\n" + sections;
}

bool XdgLinkRegistration::system_entry_names(const fs::path& program,
                                             const std::string& scheme) const {
  // The first entry of the name shadows those in less important folders, as launchers see it.
  for (const fs::path& dir : data_dirs_) {
    const fs::path file = dir / "applications" / entry_.file_name;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    const EntryKeys keys = read_entry_keys(file);
    if (keys.hidden || !lists(keys.mime_types, "x-scheme-handler/" + scheme)) return false;
    // Only a full path is sure to be this program; a bare name depends on the launcher's PATH.
    const fs::path named = exec_program(keys.exec);
    if (!named.is_absolute()) return false;
    return fs::equivalent(named, program, ec) && !ec;
  }
  return false;
}

std::optional<std::string> XdgLinkRegistration::write_user_entry(const fs::path& program,
                                                                 const std::string& scheme) const {
  if (!data_home_) return std::string("no data folder");
  ProgramEntry entry = entry_;
  if (icon_png_.empty() || entry.icon.empty() || !is_locale_key(entry.icon)) {
    entry.icon.clear();
  } else {
    const fs::path file =
        *data_home_ / "icons" / "hicolor" / "256x256" / "apps" / (entry.icon + ".png");
    // An icon that cannot be written leaves the entry without one; the links still work.
    if (write_if_changed(file, icon_png_)) entry.icon.clear();
  }
  const auto text = link_desktop_entry(program, scheme, entry);
  if (!text) return std::string("this program's path cannot be written in a desktop entry");
  return write_if_changed(*data_home_ / "applications" / entry.file_name, *text);
}

std::optional<std::string> XdgLinkRegistration::register_scheme(const std::string& scheme) {
  if (!is_scheme_name(scheme)) return "not a scheme name: " + scheme;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "cannot name this program: " + ec.message();
  if (!system_entry_names(program, scheme))
    if (auto error = write_user_entry(program, scheme)) return error;

  const std::string mime = "x-scheme-handler/" + scheme;
  const auto current = run_({"xdg-mime", "query", "default", mime});
  const std::string handler = current ? trimmed(*current) : std::string();
  if (handler == entry_.file_name) return std::nullopt;
  // Another program's handler was chosen by the user or that program; taking it over at every
  // start would fight both.
  if (!handler.empty()) return scheme + " links go to " + handler + "; left to it";
  if (!run_({"xdg-mime", "default", entry_.file_name, mime}))
    return std::string("xdg-mime default failed");
  return std::nullopt;
}

}  // namespace talven::linux_platform
