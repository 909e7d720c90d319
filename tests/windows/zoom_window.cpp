// Stands in for a meeting client in the window list test: built as Zoom.exe, it shows one
// top-level window titled "Zoom Meeting" and keeps a second one hidden, and runs until it is
// ended from outside. With --no-window it shows none and only runs: a meeting client seen by its
// microphone use alone.
#include <windows.h>

#include <cstring>

namespace {
LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(window, message, wparam, lparam);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--no-window") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"TalvenTestZoom";
  if (!RegisterClassW(&window_class)) return 1;
  HWND shown = CreateWindowExW(0, window_class.lpszClassName, L"Zoom Meeting", WS_OVERLAPPEDWINDOW,
                               40, 40, 320, 200, nullptr, nullptr, instance, nullptr);
  HWND hidden =
      CreateWindowExW(0, window_class.lpszClassName, L"Zoom Meeting (hidden)", WS_OVERLAPPEDWINDOW,
                      80, 80, 320, 200, nullptr, nullptr, instance, nullptr);
  if (!shown || !hidden) return 2;
  ShowWindow(shown, SW_SHOWNORMAL);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
