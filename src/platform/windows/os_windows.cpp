// Windows side of platform/os.h.
#include "platform/windows/os_windows.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/os.h"
#include "platform/windows/wide.h"

namespace talven::os {

namespace fs = std::filesystem;

File open_for_writing(const fs::path& file, OpenMode mode) {
  // "N": not inherited, so an installer started later holds no log file open.
  return File(_wfopen(file.c_str(), mode == OpenMode::Append ? L"abN" : L"wbN"));
}

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

bool write_all(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, text.data(), chunk, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

namespace windows_detail {

fs::path temporary_for(const fs::path& file) {
  return file.parent_path() / (L"." + file.filename().wstring() + L".tmp");
}

bool replace_file_with(const fs::path& file, std::string_view text,
                       const std::function<void()>& before_rename) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  // One fixed temporary name per file, as on the other systems: a temporary left by a crash is
  // simply written over next time.
  const fs::path temp = temporary_for(file);
  HANDLE raw = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return false;
  bool complete = false;
  {
    std::unique_ptr<void, HandleCloser> handle(raw);
    // Flushed before the move, or a power cut can leave the new name on an empty file.
    complete = write_all(raw, text) && FlushFileBuffers(raw);
  }
  if (complete) {
    if (before_rename) before_rename();
    // Write-through: the call returns only once the move is on disk.
    if (MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
  }
  DeleteFileW(temp.c_str());
  return false;
}

}  // namespace windows_detail

bool replace_file(const fs::path& file, std::string_view text) {
  return windows_detail::replace_file_with(file, text, {});
}

bool is_plain_file(const fs::path& file) {
  // The attributes of the name itself: a link or junction is never followed by this call.
  const DWORD attributes = GetFileAttributesW(file.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes &
          (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

void set_current_thread_name(std::string_view name) {
  // Windows keeps names of any length. Looked up at run time: the call is missing from Windows
  // before 10 version 1607 and from the mingw-w64 headers.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr)
    set_description(GetCurrentThread(), windows::to_wide(name).c_str());
}

std::int64_t wall_clock_ms() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  // 100-nanosecond ticks since 1601-01-01; the Unix epoch is 11,644,473,600 s later.
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;
  const std::int64_t since_epoch = ticks - kEpochTicks;
  // Whole milliseconds, rounded toward minus infinity so times before 1970 stay before it.
  return since_epoch >= 0 ? since_epoch / 10'000 : -((-since_epoch + 9'999) / 10'000);
}

}  // namespace talven::os
