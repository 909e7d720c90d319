#include "diag/diag.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app_info.h"
#include "platform/os.h"
#include "platform/system.h"
#include "util/text.h"

namespace talven::diag {

namespace fs = std::filesystem;

std::string timestamp(std::int64_t wall_ms) {
  const std::int64_t ms = wall_ms < 0 ? 0 : wall_ms;
  const int hours = static_cast<int>(ms / 3'600'000 % 24);
  const int minutes = static_cast<int>(ms / 60'000 % 60);
  const int seconds = static_cast<int>(ms / 1'000 % 60);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02dZ", hours, minutes, seconds);
  return text;
}

std::string_view os_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

std::string_view arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#else
  return "unknown";
#endif
}

Diagnostics::Diagnostics(Clock& clock, fs::path folder, std::string version)
    : clock_(clock), folder_(std::move(folder)), version_(std::move(version)) {}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&](unsigned value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int d = digits - 1; d >= 0; --d) out += kDigits[(value >> (4 * d)) & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      hex(byte, 2);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F), next line among them.
      out += "\\u00";
      hex(static_cast<unsigned char>(text[++i]), 2);
    } else if (byte == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // The line and paragraph separators, which some viewers break lines at.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

void Diagnostics::log(std::string_view message) {
  std::string line = timestamp(clock_.wall_ms());
  line += ' ';
  // Logged text carries outside words (device names, error texts, page addresses): a line
  // break in it would forge a line of its own, which reports then send as the program's.
  line += escape_for_log(message);
  {
    std::lock_guard lock(recent_mutex_);
    if (recent_.size() >= kRecentLineCount) recent_.pop_front();
    recent_.emplace_back(utf8_prefix(line, kRecentLineCodePoints));
  }
  append_to_file(line);
}

void Diagnostics::append_to_file(const std::string& line) {
  const fs::path file = folder_ / kLogFile;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec && size > kRotateAboveBytes) fs::rename(file, folder_ / kOldLogFile, ec);
  // Opened and closed per line: nothing is buffered, so a crash loses no line already logged.
  const os::File f = os::open_for_writing(file, os::OpenMode::Append);
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f.get());
  std::fputc('\n', f.get());
}

std::vector<std::string> Diagnostics::recent_lines() const {
  std::lock_guard lock(recent_mutex_);
  return {recent_.begin(), recent_.end()};
}

void Diagnostics::begin_run(
    const std::function<void(std::vector<std::string>)>& report_unclean_exit) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (fs::exists(folder_ / kMarkerFile, ec)) {
    std::string text;
    if (std::ifstream in(folder_ / kLogFile, std::ios::binary); in) {
      std::ostringstream buffer;
      buffer << in.rdbuf();
      text = buffer.str();
      if (!is_valid_utf8(text)) text.clear();
    }
    std::vector<std::string> lines = split_lines(text);
    if (lines.size() > kRecentLineCount)
      lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kRecentLineCount));
    report_unclean_exit(std::move(lines));
  }
  if (const os::File f = os::open_for_writing(folder_ / kMarkerFile, os::OpenMode::Replace))
    std::fwrite(version_.data(), 1, version_.size(), f.get());
  log("start " + version_ + " " + std::string(os_name()));
}

void Diagnostics::end_run() {
  log("exit");
  std::error_code ec;
  fs::remove(folder_ / kMarkerFile, ec);
}

namespace {
std::atomic<std::shared_ptr<Diagnostics>> g_state;
}

void install(std::shared_ptr<Diagnostics> state) { g_state.store(std::move(state)); }
Diagnostics* current() { return g_state.load().get(); }

void log(std::string_view message) {
  if (const auto state = g_state.load()) state->log(message);
}

std::vector<std::string> recent_lines() {
  const auto state = g_state.load();
  return state ? state->recent_lines() : std::vector<std::string>{};
}

std::optional<fs::path> log_folder(const Folders& folders) {
  const auto base = folders.local_data();
  if (!base) return std::nullopt;
  return *base / std::string(kAppIdentifier) / "logs";
}

}  // namespace talven::diag
