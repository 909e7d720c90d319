// A stand-in installer for the launcher test: writes each argument it was given (as the standard
// parser splits its command line) on a line of its own, UTF-8, into the file named by its first
// argument, and then the word "end".
#include <windows.h>
// After windows.h: it needs its types.
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr || count < 2) return 2;
  FILE* out = _wfopen(words[1], L"wb");
  if (out == nullptr) return 3;
  for (int i = 2; i < count; ++i) {
    char text[4096];
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, words[i], -1, text, sizeof text, nullptr, nullptr);
    std::fprintf(out, "%s\n", length > 0 ? text : "?");
  }
  std::fprintf(out, "end\n");
  std::fclose(out);
  LocalFree(words);
  return 0;
}
