// The end-to-end tests' hands inside wine, where the X display shows wine's drawing but not the
// Windows side of a window:
//   window_helper close <title>   posts WM_CLOSE to the top-level window with exactly that title
//   window_helper dialog [button] prints the title and texts of the program's message box, then
//                                 presses its default button, or the button of that text
//   window_helper notices         prints the texts of the visible notification balloons (tooltip
//                                 windows of the taskbar's)
//   window_helper tray <event>    sends the program's tray window what the taskbar sends for its
//                                 first icon: notice-click, notice-timeout
//   window_helper pages           for every visible and enabled dialog whose title names
//                                 TALVEN (an installer's pages, its message boxes), prints
//                                 its title and process, its texts, and each button's text,
//                                 state and centre on the screen, for the tests to click it
// Texts are read without sending the window a message (InternalGetWindowText), and the one message
// that must be sent has a time limit: a window whose thread does not answer cannot hang the tests.
// Exit code 0 when it did so, 1 when there was no such window (the tests ask again).
#include <windows.h>
// After windows.h: it needs its types.
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  char out[4096];
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr);
  return n > 0 ? std::string(out) : std::string();
}

struct Found {
  HWND window = nullptr;
};

// The program's message box: a visible dialog titled "TALVEN", or "TALVEN " and more (the update
// question's title names the version); any other dialog on the desktop, of wine or of another
// test's program, is left alone.
BOOL CALLBACK find_dialog(HWND window, LPARAM param) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  wchar_t title[64] = {};
  InternalGetWindowText(window, title, 64);
  const std::wstring text(title);
  if (IsWindowVisible(window) && std::wstring(name) == L"#32770" &&
      (text == L"TALVEN" || text.starts_with(L"TALVEN "))) {
    reinterpret_cast<Found*>(param)->window = window;
    return FALSE;
  }
  return TRUE;
}

struct Button {
  std::wstring text;
  HWND window = nullptr;
};

BOOL CALLBACK find_button(HWND child, LPARAM param) {
  auto* button = reinterpret_cast<Button*>(param);
  wchar_t name[64] = {};
  GetClassNameW(child, name, 64);
  wchar_t text[512] = {};
  InternalGetWindowText(child, text, 512);
  if (std::wstring(name) == L"Button" && button->text == text) {
    button->window = child;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK print_text(HWND child, LPARAM) {
  wchar_t name[64] = {};
  GetClassNameW(child, name, 64);
  wchar_t text[2048] = {};
  InternalGetWindowText(child, text, 2048);
  if (text[0] != L'\0') std::printf("%s: %s\n", utf8(name).c_str(), utf8(text).c_str());
  return TRUE;
}

// Balloons are tooltip windows; their text is asked for with a time limit (WM_GETTEXT is carried
// across processes).
BOOL CALLBACK print_notice(HWND window, LPARAM param) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (!IsWindowVisible(window) || std::wstring(name) != L"tooltips_class32") return TRUE;
  wchar_t text[1024] = {};
  DWORD_PTR length = 0;
  if (SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text),
                          SMTO_ABORTIFHUNG, 500, &length) &&
      length > 0) {
    std::printf("notice: %s\n", utf8(text).c_str());
    *reinterpret_cast<int*>(param) += 1;
  }
  return TRUE;
}

// One line of output: line breaks as "\n" (two characters), carriage returns dropped.
std::string one_line(const wchar_t* text) {
  std::wstring out;
  for (const wchar_t* c = text; *c != L'\0'; ++c) {
    if (*c == L'\n') {
      out += L"\\n";
    } else if (*c != L'\r') {
      out += *c;
    }
  }
  return utf8(out.c_str());
}

BOOL CALLBACK print_control(HWND child, LPARAM) {
  if (!IsWindowVisible(child)) return TRUE;
  wchar_t name[64] = {};
  GetClassNameW(child, name, 64);
  wchar_t text[2048] = {};
  InternalGetWindowText(child, text, 2048);
  if (std::wstring(name) == L"Button") {
    RECT r{};
    GetWindowRect(child, &r);
    DWORD_PTR checked = 0;
    SendMessageTimeoutW(child, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 2000, &checked);
    std::printf("button: %s\t%ld %ld\t%d\t%d\n", one_line(text).c_str(), (r.left + r.right) / 2,
                (r.top + r.bottom) / 2, checked == BST_CHECKED ? 1 : 0,
                IsWindowEnabled(child) ? 1 : 0);
  } else if (text[0] != L'\0') {
    std::printf("%s: %s\n", utf8(name).c_str(), one_line(text).c_str());
  }
  return TRUE;
}

BOOL CALLBACK print_page(HWND window, LPARAM) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  wchar_t title[512] = {};
  InternalGetWindowText(window, title, 512);
  if (!IsWindowVisible(window) || !IsWindowEnabled(window) || std::wstring(name) != L"#32770" ||
      std::wstring(title).find(L"TALVEN") == std::wstring::npos)
    return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  std::printf("window: %s\t%lu\n", one_line(title).c_str(), pid);
  EnumChildWindows(window, print_control, 0);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring verb = argc > 1 ? argv[1] : L"";
  if (verb == L"close" && argc == 3) {
    HWND window = FindWindowW(nullptr, argv[2]);
    if (window == nullptr) return 1;
    return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  }
  if (verb == L"dialog" && (argc == 2 || argc == 3)) {
    Found found;
    EnumWindows(find_dialog, reinterpret_cast<LPARAM>(&found));
    if (found.window == nullptr) return 1;
    wchar_t title[512] = {};
    InternalGetWindowText(found.window, title, 512);
    std::printf("title: %s\n", utf8(title).c_str());
    EnumChildWindows(found.window, print_text, 0);
    std::fflush(stdout);
    if (argc == 3) {
      Button named{argv[2]};
      EnumChildWindows(found.window, find_button, reinterpret_cast<LPARAM>(&named));
      if (named.window == nullptr) return 1;
      const int id = GetDlgCtrlID(named.window);
      PostMessageW(found.window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(named.window));
      return 0;
    }
    // The default button (IDOK for an OK box) as if clicked.
    DWORD_PTR default_id = 0;
    if (!SendMessageTimeoutW(found.window, DM_GETDEFID, 0, 0, SMTO_ABORTIFHUNG, 2000, &default_id))
      return 1;
    const int button = HIWORD(default_id) == DC_HASDEFID ? LOWORD(default_id) : IDOK;
    PostMessageW(found.window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(found.window, button)));
    return 0;
  }
  if (verb == L"notices" && argc == 2) {
    int found = 0;
    EnumWindows(print_notice, reinterpret_cast<LPARAM>(&found));
    std::fflush(stdout);
    return found > 0 ? 0 : 1;
  }
  if (verb == L"tray" && argc == 3) {
    const std::wstring event = argv[2];
    const UINT code = event == L"notice-click"     ? NIN_BALLOONUSERCLICK
                      : event == L"notice-timeout" ? NIN_BALLOONTIMEOUT
                                                   : 0;
    HWND window = FindWindowW(L"TalvenTray", nullptr);
    if (code == 0 || window == nullptr) return 1;
    // The message of the program's icons (WM_APP + 1), version 4: the event, then the icon.
    return PostMessageW(window, WM_APP + 1, 0, MAKELPARAM(code, 1)) ? 0 : 1;
  }
  if (verb == L"pages" && argc == 2) {
    EnumWindows(print_page, 0);
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr,
               "usage: window_helper close <title> | dialog [button] | notices | tray <event> | pages\n");
  return 2;
}
