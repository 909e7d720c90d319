#include "platform/linux/xdg_link_registration.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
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

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
    text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> link_desktop_entry(const fs::path& program,
                                              const std::string& product_name,
                                              const std::string& scheme) {
  const std::string path = program.string();
  if (!is_scheme_name(scheme) || path.empty() ||
      std::any_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + product_name + "\n"
         "Exec=" + exec_argument(path) + " %u\n"
         "NoDisplay=true\n"
         "Terminal=false\n"
         "MimeType=x-scheme-handler/" + scheme + ";\n";
}

std::optional<std::string> XdgLinkRegistration::register_scheme(const std::string& scheme) {
  if (!data_home_) return std::string("no data folder");
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "cannot name this program: " + ec.message();
  const auto entry = link_desktop_entry(program, product_name_, scheme);
  if (!entry) return std::string("this program's path cannot be written in a desktop entry");

  const fs::path folder = *data_home_ / "applications";
  const fs::path file = folder / entry_name_;
  std::string present;
  {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    present = text.str();
  }
  if (present != *entry) {
    fs::create_directories(folder, ec);
    const fs::path temporary = file.string() + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (!(out << *entry) || !out.flush()) return "cannot write " + file.string();
    }
    fs::rename(temporary, file, ec);
    if (ec) return "cannot write " + file.string() + ": " + ec.message();
  }

  const std::string mime = "x-scheme-handler/" + scheme;
  const auto current = run({"xdg-mime", "query", "default", mime});
  if (current && trimmed(*current) == entry_name_) return std::nullopt;
  if (!run({"xdg-mime", "default", entry_name_, mime})) return std::string("xdg-mime default failed");
  return std::nullopt;
}

}  // namespace talven::linux_platform
