#pragma once
// Small things the Windows adapter tests share: waiting for an effect with a deadline, a plain
// Win32 window painted in one colour, Unix commands, the folder of the running test program and
// scratch folders.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace talven::wintest {

// Polls `done` until it holds or `timeout` passes, pumping this thread's window messages in
// between so that windows the test owns stay responsive; the last answer of `done`.
template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Pumps this thread's messages for `duration`, so that a window gets painted and the window
// manager has placed it.
inline void pump_for(std::chrono::milliseconds duration) {
  wait_until([] { return false; }, duration);
}

// A top-level window filled with one colour, destroyed with the object; by default a popup (no
// frame, so its client area is exactly its rectangle, and wine leaves it to no window manager).
// `show` false leaves it hidden. Thread: the one that pumps its messages.
class SolidWindow {
 public:
  SolidWindow(const wchar_t* title, RECT where, COLORREF colour, DWORD ex_style = 0,
              DWORD style = WS_POPUP, bool show = true) {
    static const ATOM window_class = [] {
      WNDCLASSW c{};
      c.lpfnWndProc = &SolidWindow::proc;
      c.hInstance = GetModuleHandleW(nullptr);
      c.lpszClassName = L"TalvenTestSolid";
      c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      c.cbWndExtra = sizeof(LONG_PTR);
      return RegisterClassW(&c);
    }();
    handle_ = CreateWindowExW(ex_style, MAKEINTATOM(window_class), title, style, where.left,
                              where.top, where.right - where.left, where.bottom - where.top,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (handle_ != nullptr) {
      SetWindowLongPtrW(handle_, 0, static_cast<LONG_PTR>(colour));
      if (show) {
        ShowWindow(handle_, SW_SHOWNORMAL);
        UpdateWindow(handle_);
      }
    }
  }
  ~SolidWindow() {
    if (handle_ != nullptr) DestroyWindow(handle_);
  }
  SolidWindow(const SolidWindow&) = delete;
  SolidWindow& operator=(const SolidWindow&) = delete;
  HWND handle() const { return handle_; }
  // Clicks received in the client area, counted by the window procedure.
  int clicks() const {
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(GetPropW(handle_, L"clicks")));
  }

 private:
  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      HBRUSH brush = CreateSolidBrush(static_cast<COLORREF>(GetWindowLongPtrW(window, 0)));
      RECT client;
      GetClientRect(window, &client);
      FillRect(dc, &client, brush);
      DeleteObject(brush);
      EndPaint(window, &paint);
      return 0;
    }
    if (message == WM_LBUTTONDOWN) {
      const auto count = reinterpret_cast<std::uintptr_t>(GetPropW(window, L"clicks"));
      SetPropW(window, L"clicks", reinterpret_cast<HANDLE>(count + 1));
      return 0;
    }
    if (message == WM_DESTROY) RemovePropW(window, L"clicks");
    return DefWindowProcW(window, message, wparam, lparam);
  }
  HWND handle_ = nullptr;
};

// Runs a Unix shell command line (no double quotes in it) and waits for it up to `timeout`;
// its exit status, or -1 when it did not start or end in time. Under wine 8, CreateProcessW of
// a Unix program succeeds but hands back no process handle (null; GetLastError 6), so neither
// waiting nor the exit code is available from it: the shell leaves its status in a file that
// both sides reach instead (/tmp is Z:\tmp for wine).
inline int run_shell(const std::wstring& command,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  static int counter = 0;
  const std::wstring name = L"talven-wintest-status-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++counter);
  const std::wstring status_path = L"Z:\\tmp\\" + name;
  DeleteFileW(status_path.c_str());
  std::wstring line = L"/bin/sh -c \"" + command + L"; echo $? > /tmp/" + name + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return -1;
  if (process.hThread != nullptr) CloseHandle(process.hThread);
  if (process.hProcess != nullptr) CloseHandle(process.hProcess);
  int status = -1;
  wait_until(
      [&] {
        HANDLE file = CreateFileW(status_path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        char text[16] = {};
        DWORD got = 0;
        ReadFile(file, text, sizeof text - 1, &got, nullptr);
        CloseHandle(file);
        if (got == 0 || text[got - 1] != '\n') return false;  // not yet written whole
        status = std::atoi(text);
        return true;
      },
      timeout);
  DeleteFileW(status_path.c_str());
  return status;
}

// The folder of this test program, with a trailing backslash.
inline std::wstring program_folder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, n);
  return text.substr(0, text.find_last_of(L'\\') + 1);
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
