#include "platform/windows/win_window_list.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/windows/wide.h"

namespace talven::windows {

namespace {

// Image paths are at most this long here; a longer one fails the query and the window is left
// out, as for any other process whose name cannot be read.
constexpr DWORD kImagePathUnits = 1024;

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

BOOL CALLBACK collect(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;  // never stop early: a window after a failing one must still be seen
}

// None for a window without a title.
std::optional<std::string> title_of(HWND window) {
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return std::nullopt;
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(window, text.data(), length + 1);
  // The title may have changed between the two calls; only the units returned count.
  text.resize(static_cast<std::size_t>(got <= 0 ? 0 : got < length ? got : length));
  return to_utf8(text);
}

// None when the process cannot be opened or its image name not read.
std::optional<std::string> process_file_of(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  std::wstring path(kImagePathUnits, L'\0');
  DWORD units = kImagePathUnits;
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &units)) return std::nullopt;
  path.resize(units < kImagePathUnits ? units : kImagePathUnits);
  const auto slash = path.find_last_of(L'\\');
  return to_utf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::vector<WindowEntry> WinWindowList::enumerate() {
  std::vector<HWND> windows;
  // A failed enumeration still leaves the windows seen so far in the list; they are used.
  EnumWindows(collect, reinterpret_cast<LPARAM>(&windows));
  std::vector<WindowEntry> entries;
  for (HWND window : windows) {
    if (!IsWindowVisible(window)) continue;
    auto title = title_of(window);
    if (!title) continue;
    auto file = process_file_of(window);
    if (!file) continue;
    entries.push_back({std::move(*file), std::move(*title), true});
  }
  return entries;
}

}  // namespace talven::windows
