#include "platform/windows/win_launcher.h"

#include <windows.h>

#include <memory>

#include "platform/windows/wide.h"

namespace talven::windows {

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

void append_quoted(std::wstring& line, const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += word;
    return;
  }
  // Backslashes are literal except before a quote, where each must be doubled.
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments) {
  std::wstring line;
  // The program name is parsed by simpler rules (no escapes): quoting is enough, and a quote
  // cannot occur in a Windows file name.
  line += L'"';
  line += program.wstring();
  line += L'"';
  for (const std::string& argument : arguments) {
    line += L' ';
    append_quoted(line, to_wide(argument));
  }
  return line;
}

std::optional<std::string> WinLauncher::start_verified(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(const ByteReader& read)>& check) {
  const std::string path = to_utf8(program.wstring());
  // FILE_SHARE_READ only: while this handle is open nobody can write to, rename or delete the
  // file, and the process start below can still open it for execution.
  Handle file(CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE)
    return "cannot read " + path + ": " + system_message(GetLastError());

  const ByteReader read =
      [&](std::span<unsigned char> buffer) -> std::variant<std::size_t, std::string> {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!ReadFile(file.get(), buffer.data(), want, &got, nullptr))
      return "cannot read " + path + ": " + system_message(GetLastError());
    return static_cast<std::size_t>(got);
  };
  if (auto error = check(read)) return error;

  std::wstring line = command_line(program, arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process))
    return "cannot start " + path + ": " + system_message(GetLastError());
  // Not waited for: the handles are closed at once, and the file handle after the start.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return std::nullopt;
}

}  // namespace talven::windows
