// Saves the text of its second argument into the file of its first through the atomic replace,
// and stops for good right before the rename, after creating "<file>.written": the test ends it
// there to show that a save cut short leaves the earlier file whole.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/windows/os_windows.h"
#include "platform/windows/wide.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path file(argv[1]);
  const std::string text = talven::windows::to_utf8(argv[2]);
  talven::os::windows_detail::replace_file_with(file, text, [&] {
    std::filesystem::path marker = file;
    marker += L".written";
    if (FILE* out = _wfopen(marker.c_str(), L"wb")) std::fclose(out);
    Sleep(INFINITE);
  });
  return 1;
}
