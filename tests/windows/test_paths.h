#pragma once
// Where the Windows adapter tests find their helper programs and a private scratch folder.
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace talven::wintest {

// The folder of the running test program; helper programs are built next to it.
inline std::filesystem::path own_folder() {
  wchar_t buffer[32768];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
  return std::filesystem::path(std::wstring(buffer, length)).parent_path();
}

// A new empty folder under the user's temporary folder, removed when the object goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::wstring& name) {
    path_ = std::filesystem::temp_directory_path() /
            (L"talven-" + name + L"-" + std::to_wstring(GetCurrentProcessId()));
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace talven::wintest
