#include "platform/windows/win_shortcuts.h"

#include <windows.h>

#include <future>
#include <map>
#include <system_error>
#include <thread>

#include "platform/windows/wide.h"

namespace talven::windows {

namespace {

constexpr UINT kRegister = WM_APP + 1;  // lParam: the Registration to carry out
constexpr UINT kQuit = WM_APP + 2;
constexpr const wchar_t* kWindowClass = L"TalvenShortcuts";

bool supported_key(char key) { return (key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9'); }

}  // namespace

struct WinShortcuts::Impl {
  struct Binding {
    Shortcut shortcut;
    std::function<void(const Shortcut&, KeyState)> handler;
  };
  // Filled in by the UI thread, carried out and answered on the hot key thread.
  struct Registration {
    const Binding* binding;
    std::optional<std::string> error;
  };

  explicit Impl(UiThread& ui_thread) : ui(ui_thread) {
    std::promise<HWND> created;
    auto ready = created.get_future();
    try {
      loop = std::jthread([this, &created] { run(created); });
    } catch (const std::system_error&) {
      return;  // no thread: every registration reports it
    }
    window = ready.get();
  }

  ~Impl() {
    if (!loop.joinable()) return;
    // A message to the window rather than WM_QUIT from here: the hot keys must be unregistered
    // by the thread that registered them, which does so when its loop ends. Without a window the
    // thread has ended already.
    if (window != nullptr && !PostMessageW(window, kQuit, 0, 0))
      PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
    loop.join();
  }

  void run(std::promise<HWND>& created) {
    static const ATOM window_class = [] {
      WNDCLASSW c{};
      c.lpfnWndProc = &Impl::window_proc;
      c.hInstance = GetModuleHandleW(nullptr);
      c.lpszClassName = kWindowClass;
      return RegisterClassW(&c);
    }();
    HWND own = window_class == 0
                   ? nullptr
                   : CreateWindowExW(0, MAKEINTATOM(window_class), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                     nullptr, GetModuleHandleW(nullptr), nullptr);
    if (own == nullptr) {
      creation_error = system_message(GetLastError());
      created.set_value(nullptr);
      return;
    }
    SetWindowLongPtrW(own, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    thread_id = GetCurrentThreadId();
    created.set_value(own);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    for (const auto& entry : bindings) UnregisterHotKey(own, entry.first);
    DestroyWindow(own);
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    switch (message) {
      case kRegister:
        self->add(hwnd, *reinterpret_cast<Registration*>(lparam));
        return 0;
      case WM_HOTKEY:
        self->deliver(static_cast<int>(wparam));
        return 0;
      case kQuit:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
  }

  // On the hot key thread.
  void add(HWND hwnd, Registration& request) {
    const Shortcut& s = request.binding->shortcut;
    UINT modifiers = MOD_NOREPEAT;
    if (s.ctrl) modifiers |= MOD_CONTROL;
    if (s.shift) modifiers |= MOD_SHIFT;
    if (s.alt) modifiers |= MOD_ALT;
    // Letters and digits are their own virtual-key codes.
    const int id = next_id;
    if (!RegisterHotKey(hwnd, id, modifiers, static_cast<UINT>(s.key))) {
      const DWORD code = GetLastError();
      request.error = code != 0 ? system_message(code) : std::string("RegisterHotKey failed");
      return;
    }
    ++next_id;
    bindings.emplace(id, *request.binding);
  }

  // On the hot key thread.
  void deliver(int id) {
    const auto it = bindings.find(id);
    if (it == bindings.end()) return;
    ui.post([binding = it->second] { binding.handler(binding.shortcut, KeyState::Pressed); });
  }

  std::optional<std::string> register_shortcut(
      const Shortcut& shortcut, std::function<void(const Shortcut&, KeyState)> handler) {
    if (window == nullptr)
      return creation_error.empty() ? std::string("the hot key thread could not be started")
                                    : creation_error;
    if (!supported_key(shortcut.key))
      return "unsupported key " + std::to_string(static_cast<int>(shortcut.key));
    const Binding binding{shortcut, std::move(handler)};
    Registration request{&binding, std::nullopt};
    // Runs on the hot key thread while this one waits: the hot key must be its.
    SendMessageW(window, kRegister, 0, reinterpret_cast<LPARAM>(&request));
    return request.error;
  }

  UiThread& ui;
  HWND window = nullptr;
  DWORD thread_id = 0;
  std::string creation_error;
  // Touched only on the hot key thread. Ids of hot keys that applications register lie in
  // 0x0000 to 0xBFFF.
  std::map<int, Binding> bindings;
  int next_id = 1;
  std::jthread loop;
};

WinShortcuts::WinShortcuts(UiThread& ui) : impl_(std::make_unique<Impl>(ui)) {}
WinShortcuts::~WinShortcuts() = default;

std::optional<std::string> WinShortcuts::register_shortcut(
    const Shortcut& shortcut, std::function<void(const Shortcut&, KeyState)> handler) {
  return impl_->register_shortcut(shortcut, std::move(handler));
}

}  // namespace talven::windows
