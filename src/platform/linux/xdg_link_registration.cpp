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

// One argument of an Exec line. Plain paths stay unquoted: xdg-open reads the program as the
// Exec line's first word and does not undo quotes. Others are quoted as the desktop-entry rules
// say, with the characters that quoting does not cover escaped, then escaped once more as a
// string value (each backslash doubled); "%" is doubled so it is no field code.
std::string exec_argument(const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == '@';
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
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// Runs `arguments` (the first names the program, looked up in PATH) without a shell and returns
// its standard output; none when it cannot start or does not exit with 0.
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
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '@' || c == '.' || c == '-';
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

}  // namespace

std::optional<std::string> link_desktop_entry(const fs::path& program,
                                              const std::string& product_name,
                                              const std::string& scheme,
                                              const std::vector<DesktopAction>& actions,
                                              const std::string& icon) {
  const std::string path = program.string();
  if (!is_scheme_name(scheme) || path.empty() || has_control(path)) return std::nullopt;
  if (!icon.empty() && !is_locale_key(icon)) return std::nullopt;  // a plain name, no path
  std::string entry = "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=" + value_text(product_name) + "\n"
                      "Exec=" + exec_argument(path) + " %u\n"
                      "Terminal=false\n"
                      "MimeType=x-scheme-handler/" + scheme + ";\n";
  if (!icon.empty()) entry += "Icon=" + icon + "\n";
  if (actions.empty()) return entry;
  std::string list;
  std::string sections;
  for (const DesktopAction& action : actions) {
    if (!is_action_key(action.id) || !is_plain_option(action.argument) || action.names.empty() ||
        !action.names.front().first.empty())
      return std::nullopt;
    list += action.id + ";";
    sections += "\n[Desktop Action " + action.id + "]\n";
    for (const auto& [locale, name] : action.names) {
      if (!is_locale_key(locale) || has_control(name)) return std::nullopt;
      sections += "Name" + (locale.empty() ? std::string() : "[" + locale + "]") + "=" +
                  value_text(name) + "\n";
    }
    sections += "Exec=" + exec_argument(path) + " " + action.argument + "\n";
  }
  return entry + "Actions=" + list + "\n" + sections;
}

std::optional<std::string> XdgLinkRegistration::register_scheme(const std::string& scheme) {
  if (!data_home_) return std::string("no data folder");
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "cannot name this program: " + ec.message();
  // The icon is named as the entry is, without ".desktop".
  std::string icon;
  if (!icon_png_.empty()) {
    icon = fs::path(entry_name_).stem().string();
    const fs::path file =
        *data_home_ / "icons" / "hicolor" / "256x256" / "apps" / (icon + ".png");
    // An icon that cannot be written leaves the entry without one; the links still work.
    if (write_if_changed(file, icon_png_)) icon.clear();
  }
  const auto entry = link_desktop_entry(program, product_name_, scheme, actions_, icon);
  if (!entry) return std::string("this program's path cannot be written in a desktop entry");
  if (auto error = write_if_changed(*data_home_ / "applications" / entry_name_, *entry))
    return error;

  const std::string mime = "x-scheme-handler/" + scheme;
  const auto current = run({"xdg-mime", "query", "default", mime});
  if (current && trimmed(*current) == entry_name_) return std::nullopt;
  if (!run({"xdg-mime", "default", entry_name_, mime})) return std::string("xdg-mime default failed");
  return std::nullopt;
}

}  // namespace talven::linux_platform
