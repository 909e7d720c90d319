#pragma once
// The Windows adapter tests run under wine on the Linux test machine. What they need done on the
// Linux side (a tone played with paplay, a key pressed with xdotool, a sink muted with pactl, a
// screen grab with import) runs as a Unix program: wine starts an ELF binary given by its
// absolute path from CreateProcessW.
#include <windows.h>

#include <string>

namespace talven::wintest {

// Runs `command_line` (the program as an absolute Unix path, then its arguments) and waits up to
// `timeout_ms`; the exit code, or -1 when it could not start or did not end in time.
inline int run_unix(const std::wstring& command_line, DWORD timeout_ms = 30000) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring line = command_line;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return -1;
  CloseHandle(process.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0)
    GetExitCodeProcess(process.hProcess, &code);
  else
    TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// Starts `command_line` without waiting; the process handle (close it, or end it with
// TerminateProcess), or null.
inline HANDLE start_unix(const std::wstring& command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring line = command_line;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

}  // namespace talven::wintest
