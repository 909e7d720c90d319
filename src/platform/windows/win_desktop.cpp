#include "platform/windows/win_desktop.h"

#include <shellscalingapi.h>
#include <shlwapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/windows/com.h"
#include "platform/windows/wide.h"
#include "util/url.h"

namespace talven::windows {

using Microsoft::WRL::ComPtr;
using namespace webview2;

namespace {

constexpr wchar_t kWindowClass[] = L"TalvenWindow";
// A frameless window keeps a band this wide (logical pixels) along its edges for resizing.
constexpr int kResizeBand = 6;

// A COM object of the program's own that answers one handler interface with a function.
template <class I, class... A>
class Handler final : public ComObject<Handler<I, A...>, I> {
 public:
  explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  std::function<HRESULT(A...)> fn_;
};

// The pack is named by the caller; the function is taken as it is, not deduced from.
template <class I, class... A>
ComPtr<I> handler(std::type_identity_t<std::function<HRESULT(A...)>> fn) {
  return adopt<I>(new Handler<I, A...>(std::move(fn)));
}

// The answer of a runtime call that completes through a handler. It may come after the wait
// gave up, so it lands in state of its own rather than in the waiting frame; an object that
// comes after that is let go by `abandon`'s function.
template <class T>
struct Answer {
  bool answered = false;
  bool abandoned = false;
  HRESULT outcome = E_FAIL;
  ComPtr<T> value;
};

// The completion handler `I` (Invoke(HRESULT, T*)) that fills `answer`; `late` runs on an object
// that arrives once the answer was abandoned.
template <class I, class T>
ComPtr<I> answering(const std::shared_ptr<Answer<T>>& answer,
                    std::type_identity_t<std::function<void(T*)>> late = {}) {
  return handler<I, HRESULT, T*>([answer, late](HRESULT result, T* value) {
    answer->answered = true;
    answer->outcome = result;
    if (SUCCEEDED(result) && value != nullptr) {
      if (!answer->abandoned)
        answer->value = value;
      else if (late)
        late(value);
    }
    return S_OK;
  });
}

// QueryInterface by the identifier our declarations carry (mingw's __uuidof knows only its own
// interfaces).
template <class T, class U>
ComPtr<T> query(const ComPtr<U>& object) {
  ComPtr<T> result;
  if (object) object->QueryInterface(T::kIid, reinterpret_cast<void**>(result.GetAddressOf()));
  return result;
}

// A string the runtime hands out: allocated with CoTaskMemAlloc, owned by the caller.
std::string take(LPWSTR text) {
  if (text == nullptr) return {};
  std::string utf8 = to_utf8(text);
  CoTaskMemFree(text);
  return utf8;
}

LPWSTR give(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

// The options the environment is created with. The runtime reads them through the interface; the
// program never changes them once given.
class EnvironmentOptions final
    : public ComObject<EnvironmentOptions, ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::wstring arguments) : arguments_(std::move(arguments)) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return out_text(value, arguments_);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    arguments_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    return out_text(value, language_);
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return out_text(value, target_version_);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    target_version_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return S_OK;
  }

 private:
  static HRESULT out_text(LPWSTR* value, const std::wstring& text) {
    if (value == nullptr) return E_POINTER;
    *value = give(text);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  std::wstring arguments_, language_, target_version_;
};

std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

PagePermission permission_of(PermissionKind kind) {
  switch (kind) {
    case kPermissionMicrophone:
      return PagePermission::Microphone;
    case kPermissionCamera:
      return PagePermission::Camera;
    case kPermissionGeolocation:
      return PagePermission::Location;
    case kPermissionNotifications:
      return PagePermission::Notifications;
    case kPermissionClipboardRead:
      return PagePermission::ClipboardRead;
    default:
      return PagePermission::Other;
  }
}

UINT dpi_of(HWND hwnd) {
  const UINT dpi = hwnd ? GetDpiForWindow(hwnd) : GetDpiForSystem();
  return dpi ? dpi : 96;
}

int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

Rect rect_of(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

}  // namespace

std::string to_webview_url(std::string_view url, std::string_view local_base,
                           std::string_view local_host) {
  if (local_base.empty() || !url.starts_with(local_base)) return std::string(url);
  return "http://" + std::string(local_host) + "/" + std::string(url.substr(local_base.size()));
}

std::string from_webview_url(std::string_view url, std::string_view local_base,
                             std::string_view local_host) {
  const std::string prefix = "http://" + std::string(local_host) + "/";
  if (local_base.empty() || local_host.empty() || !url.starts_with(prefix)) return std::string(url);
  return std::string(local_base) + std::string(url.substr(prefix.size()));
}

std::optional<std::string> local_page_type(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
  };
  for (const auto& [suffix, type] : kTypes)
    if (name.size() > suffix.size() && name.ends_with(suffix)) return std::string(type);
  return std::nullopt;
}

std::optional<std::string> local_page_file(std::string_view url, std::string_view local_host) {
  const auto parsed = parse_url(url);
  if (!parsed || parsed->scheme != "http" || parsed->host != local_host || !parsed->port.empty())
    return std::nullopt;
  const std::string& path = parsed->path;
  if (path.size() < 2 || path[0] != '/' || path[1] == '.') return std::nullopt;
  const std::string name = path.substr(1);
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
  if (!plain) return std::nullopt;
  return name;
}

// ---------------------------------------------------------------------------------------------

struct WinDesktop::Window {
  WinDesktop* desktop = nullptr;
  WindowOptions options;
  HWND hwnd = nullptr;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> webview;
  ComPtr<ICoreWebView2Settings> settings;
  std::uint64_t document = 0;
  bool ready = false;                 // controller, settings and scripts in place
  std::optional<std::string> failed;  // why the webview could not be made
  bool click_through = false;
  bool gone = false;  // forgotten: the label may already name another window
  // False once the window object is about to go: the webview's handlers hold this, not the
  // window, and an event that comes late finds it false.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

WinDesktop::WinDesktop(HINSTANCE instance, HICON icon, NativeWindows& native, WebViewSetup setup)
    : instance_(instance), icon_(icon), native_(native), setup_(std::move(setup)) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &WinDesktop::window_proc;
  wc.hInstance = instance_;
  wc.hIcon = icon_;
  wc.hIconSm = icon_;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);
}

WinDesktop::~WinDesktop() { destroy_all(); }

WinDesktop::Window* WinDesktop::find(const std::string& label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

HWND WinDesktop::handle(const std::string& label) const {
  const Window* w = find(label);
  return w ? w->hwnd : nullptr;
}

bool WinDesktop::wait_for(const std::function<bool()>& done, DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  while (!done()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // The loop that owns the thread ends; it sees the quit once this wait gives up.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (done()) return true;
    }
  }
  return true;
}

std::optional<std::string> WinDesktop::ensure_environment() {
  if (environment_) return std::nullopt;
  if (environment_error_) return environment_error_;
  // A window asked for while the first one waits for the environment waits for the same one.
  if (environment_starting_) {
    wait_for([this] { return !environment_starting_; }, setup_.start_timeout_ms);
    if (environment_) return std::nullopt;
    return environment_error_
               ? environment_error_
               : std::optional<std::string>("the WebView2 environment did not answer");
  }
  environment_starting_ = true;
  struct Started {
    bool& flag;
    ~Started() { flag = false; }
  } started_flag{environment_starting_};
  auto answer = std::make_shared<Answer<ICoreWebView2Environment>>();
  auto on_created = answering<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(answer);
  const auto options = adopt(new EnvironmentOptions(setup_.browser_arguments));
  const HRESULT started = setup_.create_environment
                              ? setup_.create_environment(options.Get(), on_created.Get())
                              : E_NOTIMPL;
  if (FAILED(started)) {
    environment_error_ =
        "the WebView2 environment could not be created (" + hresult_text(started) + ")";
    return environment_error_;
  }
  if (!wait_for([&answer] { return answer->answered; }, setup_.start_timeout_ms)) {
    environment_error_ = "the WebView2 environment did not answer";
    return environment_error_;
  }
  if (!answer->value) {
    environment_error_ =
        "the WebView2 environment could not be created (" + hresult_text(answer->outcome) + ")";
    return environment_error_;
  }
  environment_ = answer->value;
  return std::nullopt;
}

std::optional<std::string> WinDesktop::create_window(const WindowOptions& options) {
  // Building pumps messages (the runtime answers through them), so other work may run meanwhile,
  // a second build of the same label among it.
  if (find(options.label) || building_.count(options.label))
    return "a window \"" + options.label + "\" exists already";
  building_.insert(options.label);
  struct Done {
    std::set<std::string>& building;
    const std::string& label;
    ~Done() { building.erase(label); }
  } done{building_, options.label};
  if (const auto error = ensure_environment()) return error;

  auto owned = std::make_unique<Window>();
  Window& w = *owned;
  w.desktop = this;
  w.options = options;
  w.document = ++last_document_;

  DWORD style = WS_CLIPCHILDREN;
  DWORD ex_style = 0;
  if (options.frame) {
    style |= WS_OVERLAPPEDWINDOW;
    if (!options.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  } else {
    // The page draws its own title bar; the window keeps the system's caption behaviour
    // (snapping, minimise and maximise) with its frame taken away in WM_NCCALCSIZE.
    style |= WS_POPUP | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    if (options.resizable) style |= WS_THICKFRAME;
  }
  if (options.always_on_top) ex_style |= WS_EX_TOPMOST;
  if (options.skip_taskbar) ex_style |= WS_EX_TOOLWINDOW;
  if (!options.accepts_focus) ex_style |= WS_EX_NOACTIVATE;
  if (!options.skip_taskbar) ex_style |= WS_EX_APPWINDOW;

  const UINT dpi = dpi_of(nullptr);
  RECT outer{0, 0, scaled(options.width, dpi), scaled(options.height, dpi)};
  if (options.frame) AdjustWindowRectExForDpi(&outer, style, FALSE, ex_style, dpi);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (options.position) {
    x = options.position->first;
    y = options.position->second;
  } else {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    x = work.left + std::max(0, static_cast<int>((work.right - work.left - width) / 2));
    y = work.top + std::max(0, static_cast<int>((work.bottom - work.top - height) / 2));
  }

  w.hwnd = CreateWindowExW(ex_style, kWindowClass, to_wide(options.title).c_str(), style, x, y,
                           width, height, nullptr, nullptr, instance_, &w);
  if (w.hwnd == nullptr)
    return "the window \"" + options.label +
           "\" could not be created: " + system_message(GetLastError());
  // The window joins the labels only once its webview is there; until then nothing else reaches
  // it, and one closed from outside meanwhile stays owned here.
  HWND hwnd = w.hwnd;
  std::optional<std::string> error = attach_webview(w);
  if (!IsWindow(hwnd))
    error = "the window \"" + options.label + "\" was closed while it was being built";
  if (error) {
    // The window goes without telling anyone, and without its hooks: it never was. A webview
    // that came anyway is closed, and its handlers find the window gone.
    w.gone = true;
    *w.alive = false;
    w.options.hooks = {};
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    if (w.controller) w.controller->Close();
    return error;
  }
  windows_[options.label] = std::move(owned);
  if (options.capture_excluded)
    native_.set_capture_excluded(reinterpret_cast<NativeHandle>(w.hwnd), true);
  if (options.on_all_workspaces)
    native_.set_on_all_workspaces(reinterpret_cast<NativeHandle>(w.hwnd));
  if (options.skip_taskbar) native_.set_skip_taskbar(reinterpret_cast<NativeHandle>(w.hwnd));
  w.webview->Navigate(to_wide(webview_url(options.url)).c_str());
  if (options.visible) show(options.label);
  return std::nullopt;
}

std::optional<std::string> WinDesktop::attach_webview(Window& w) {
  HWND hwnd = w.hwnd;
  // As with the environment: a controller that comes after the wait gave up is closed at once,
  // and never reaches a window that is gone.
  auto answer = std::make_shared<Answer<ICoreWebView2Controller>>();
  auto on_controller = answering<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      answer, [](ICoreWebView2Controller* late) { late->Close(); });
  const HRESULT started = environment_->CreateCoreWebView2Controller(hwnd, on_controller.Get());
  const bool came = SUCCEEDED(started) &&
                    wait_for([&answer] { return answer->answered; }, setup_.start_timeout_ms);
  if (!came || !answer->value) {
    answer->abandoned = true;
    return "the webview of \"" + w.options.label + "\" could not be created (" +
           (came || FAILED(started) ? hresult_text(FAILED(started) ? started : answer->outcome)
                                    : std::string("no answer")) +
           ")";
  }
  w.controller = answer->value;
  if (FAILED(w.controller->get_CoreWebView2(&w.webview)) || !w.webview)
    return "the webview of \"" + w.options.label + "\" has no page";

  // The colour shown until the page paints; a see-through window gets a transparent webview.
  if (const auto controller2 = query<ICoreWebView2Controller2>(w.controller)) {
    const Rgba& c = w.options.background;
    controller2->put_DefaultBackgroundColor(w.options.transparent ? Color{0, 0, 0, 0}
                                                                  : Color{c.a, c.r, c.g, c.b});
  }
  if (SUCCEEDED(w.webview->get_Settings(&w.settings)) && w.settings) {
    w.settings->put_IsScriptEnabled(TRUE);
    w.settings->put_IsWebMessageEnabled(TRUE);
    w.settings->put_AreHostObjectsAllowed(FALSE);
    w.settings->put_IsStatusBarEnabled(FALSE);
    w.settings->put_IsZoomControlEnabled(FALSE);
  }
  fit_webview(w);
  wire_events(w);

  // The page API first, then the window's own scripts, each registered before the first
  // navigation so that the first document already has them.
  std::vector<std::wstring> scripts;
  if (!setup_.page_api_script.empty()) scripts.push_back(to_wide(setup_.page_api_script));
  for (const std::string& extra : w.options.init_scripts) scripts.push_back(to_wide(extra));
  struct Registered {
    std::size_t count = 0;
    bool failed = false;
  };
  auto registered = std::make_shared<Registered>();
  for (const std::wstring& script : scripts) {
    auto on_added =
        handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
            [registered](HRESULT result, LPCWSTR) {
              ++registered->count;
              if (FAILED(result)) registered->failed = true;
              return S_OK;
            });
    if (FAILED(w.webview->AddScriptToExecuteOnDocumentCreated(script.c_str(), on_added.Get())))
      return "the page scripts of \"" + w.options.label + "\" were refused";
  }
  if (!wait_for([&] { return registered->count == scripts.size(); }, setup_.start_timeout_ms) ||
      registered->failed)
    return "the page scripts of \"" + w.options.label + "\" were not registered";
  w.ready = true;
  return std::nullopt;
}

void WinDesktop::wire_events(Window& w) {
  EventToken token;
  Window* window = &w;
  const std::shared_ptr<bool> alive = w.alive;
  w.webview->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
              ICoreWebView2NavigationStartingEventArgs*>(
          [window, alive](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            if (!*alive || window->gone || args == nullptr) return S_OK;
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            const std::string target = window->desktop->program_url(take(uri));
            if (window->options.hooks.navigation && !window->options.hooks.navigation(target))
              args->put_Cancel(TRUE);
            return S_OK;
          })
          .Get(),
      &token);
  // Content starts loading once a navigation has committed its new document (an error page
  // included); a refused navigation never gets here and leaves the document as it was.
  w.webview->add_ContentLoading(
      handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
              ICoreWebView2ContentLoadingEventArgs*>([this, window, alive](
                                                         ICoreWebView2*,
                                                         ICoreWebView2ContentLoadingEventArgs*) {
        if (!*alive || window->gone) return S_OK;
        window->document = ++last_document_;
        if (inbox_) inbox_->on_new_document(window->options.label, window->document);
        if (window->options.hooks.document_committed) {
          LPWSTR source = nullptr;
          window->webview->get_Source(&source);
          window->options.hooks.document_committed(program_url(take(source)));
        }
        return S_OK;
      }).Get(),
      &token);
  w.webview->add_NavigationCompleted(
      handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
              ICoreWebView2NavigationCompletedEventArgs*>(
          [window, alive](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            if (!*alive || window->gone || args == nullptr) return S_OK;
            BOOL ok = FALSE;
            args->get_IsSuccess(&ok);
            if (window->options.hooks.loaded) window->options.hooks.loaded(ok != FALSE);
            return S_OK;
          })
          .Get(),
      &token);
  w.webview->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2NewWindowRequestedEventArgs*>(
          [window, alive](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (args == nullptr) return S_OK;
            // Handled without a new webview: the runtime opens nothing.
            args->put_Handled(TRUE);
            if (!*alive || window->gone) return S_OK;
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            BOOL user = FALSE;
            args->get_IsUserInitiated(&user);
            if (window->options.hooks.new_window)
              window->options.hooks.new_window(window->desktop->program_url(take(uri)),
                                               user != FALSE);
            return S_OK;
          })
          .Get(),
      &token);
  w.webview->add_PermissionRequested(
      handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
              ICoreWebView2PermissionRequestedEventArgs*>(
          [window, alive](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            if (args == nullptr) return S_OK;
            if (!*alive) {
              args->put_State(kPermissionDeny);
              return S_OK;
            }
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            const std::string origin = window->desktop->program_url(take(uri));
            PermissionKind kind = kPermissionUnknown;
            args->get_PermissionKind(&kind);
            const bool grant = !window->gone && window->options.hooks.permission &&
                               window->options.hooks.permission(origin, permission_of(kind));
            args->put_State(grant ? kPermissionAllow : kPermissionDeny);
            return S_OK;
          })
          .Get(),
      &token);
  w.webview->add_ProcessFailed(
      handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
              ICoreWebView2ProcessFailedEventArgs*>([window, alive](
                                                        ICoreWebView2*,
                                                        ICoreWebView2ProcessFailedEventArgs* args) {
        if (!*alive || window->gone || args == nullptr) return S_OK;
        ProcessFailedKind kind = kBrowserProcessExited;
        args->get_ProcessFailedKind(&kind);
        if (window->options.hooks.process_failed)
          window->options.hooks.process_failed(static_cast<int>(kind));
        return S_OK;
      }).Get(),
      &token);
  // The page API sends its messages as strings; anything else a page posts is not a message of
  // the API and goes nowhere.
  w.webview->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
              ICoreWebView2WebMessageReceivedEventArgs*>(
          [this, window, alive](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            if (!*alive || window->gone || args == nullptr || inbox_ == nullptr) return S_OK;
            LPWSTR text = nullptr;
            if (FAILED(args->TryGetWebMessageAsString(&text)) || text == nullptr) {
              if (text) CoTaskMemFree(text);
              return S_OK;
            }
            const std::string message = take(text);
            LPWSTR source = nullptr;
            args->get_Source(&source);
            inbox_->on_page_message(
                {window->options.label, window->document, program_url(take(source))}, message);
            return S_OK;
          })
          .Get(),
      &token);
  if (!setup_.local_host.empty()) {
    const std::wstring filter = L"http://" + to_wide(setup_.local_host) + L"/*";
    w.webview->AddWebResourceRequestedFilter(filter.c_str(), kResourceContextAll);
    w.webview->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                ICoreWebView2WebResourceRequestedEventArgs*>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
              // Answered even for a window on its way out: no request for the local host may go
              // to the network.
              if (args != nullptr) serve_local(args);
              return S_OK;
            })
            .Get(),
        &token);
  }
}

void WinDesktop::serve_local(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(&request)) || !request) return;
  LPWSTR uri = nullptr;
  request->get_Uri(&uri);
  const std::string url = take(uri);
  // Every request for the local host is answered here, found or not: none may reach the network,
  // where anything listening on the loopback port would answer in the pages' name.
  std::optional<std::string> body;
  std::optional<std::string> type;
  if (const auto file = local_page_file(url, setup_.local_host)) {
    type = local_page_type(*file);
    if (type && setup_.local_file) body = setup_.local_file(*file);
  }
  const bool found = body && type;
  const std::string content = found ? *body : std::string("not found");
  std::wstring headers = L"Content-Type: " + to_wide(found ? *type : "text/plain; charset=utf-8") +
                         L"\r\nContent-Security-Policy: default-src 'none'; script-src 'self'; "
                         L"style-src 'self' 'unsafe-inline'; img-src 'self'; connect-src 'none'"
                         L"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
  const auto stream = adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(content.data()),
                                               static_cast<UINT>(content.size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (stream && SUCCEEDED(environment_->CreateWebResourceResponse(stream.Get(), found ? 200 : 404,
                                                                  found ? L"OK" : L"Not Found",
                                                                  headers.c_str(), &response)))
    args->put_Response(response.Get());
}

void WinDesktop::fit_webview(Window& w) {
  if (!w.controller) return;
  RECT client{};
  GetClientRect(w.hwnd, &client);
  w.controller->put_Bounds(client);
}

bool WinDesktop::forget(Window& w) {
  if (w.gone) return false;
  w.gone = true;
  if (inbox_) inbox_->on_window_gone(w.options.label);
  return true;
}

LRESULT CALLBACK WinDesktop::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* w = static_cast<Window*>(create->lpCreateParams);
    w->hwnd = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
  }
  auto* w = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (w == nullptr || w->desktop == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return w->desktop->handle_message(*w, message, wparam, lparam);
}

LRESULT WinDesktop::handle_message(Window& w, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND hwnd = w.hwnd;
  switch (message) {
    case WM_NCCALCSIZE:
      // Without a frame the client area is the whole window, from the first calculation at
      // creation on; a maximised frameless window would otherwise hang over the screen's edges
      // by the width of the frame it does not draw.
      if (!w.options.frame) {
        if (wparam == TRUE && IsZoomed(hwnd)) {
          auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
          const UINT dpi = dpi_of(hwnd);
          const int border = GetSystemMetricsForDpi(SM_CXFRAME, dpi) +
                             GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
          params->rgrc[0].left += border;
          params->rgrc[0].top += border;
          params->rgrc[0].right -= border;
          params->rgrc[0].bottom -= border;
        }
        return 0;
      }
      break;
    case WM_NCHITTEST:
      if (!w.options.frame && w.options.resizable && !IsZoomed(hwnd)) {
        RECT r{};
        GetWindowRect(hwnd, &r);
        const int px = GET_X_LPARAM(lparam), py = GET_Y_LPARAM(lparam);
        const int band = scaled(kResizeBand, dpi_of(hwnd));
        const bool left = px < r.left + band, right = px >= r.right - band;
        const bool top = py < r.top + band, bottom = py >= r.bottom - band;
        if (top && left) return HTTOPLEFT;
        if (top && right) return HTTOPRIGHT;
        if (bottom && left) return HTBOTTOMLEFT;
        if (bottom && right) return HTBOTTOMRIGHT;
        if (left) return HTLEFT;
        if (right) return HTRIGHT;
        if (top) return HTTOP;
        if (bottom) return HTBOTTOM;
        return HTCLIENT;
      }
      break;
    case WM_ERASEBKGND:
      // The window's own colour, shown until the webview paints over it.
      if (!w.options.transparent) {
        RECT client{};
        GetClientRect(hwnd, &client);
        const Rgba& c = w.options.background;
        HBRUSH brush = CreateSolidBrush(RGB(c.r, c.g, c.b));
        FillRect(reinterpret_cast<HDC>(wparam), &client, brush);
        DeleteObject(brush);
        return 1;
      }
      break;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const UINT dpi = dpi_of(hwnd);
      if (w.options.min_width > 0) info->ptMinTrackSize.x = scaled(w.options.min_width, dpi);
      if (w.options.min_height > 0) info->ptMinTrackSize.y = scaled(w.options.min_height, dpi);
      return 0;
    }
    case WM_SIZE:
      fit_webview(w);
      if (w.controller)
        w.controller->put_IsVisible(wparam != SIZE_MINIMIZED && IsWindowVisible(hwnd));
      if (!w.gone && IsWindowVisible(hwnd) && w.options.hooks.resized) {
        RECT r{};
        GetWindowRect(hwnd, &r);
        w.options.hooks.resized(rect_of(r));
      }
      return 0;
    case WM_MOVE:
      if (w.controller) w.controller->NotifyParentWindowPositionChanged();
      if (!w.gone && IsWindowVisible(hwnd) && w.options.hooks.moved) {
        RECT r{};
        GetWindowRect(hwnd, &r);
        w.options.hooks.moved(rect_of(r));
      }
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      if (!w.gone && w.options.hooks.close_requested && !w.options.hooks.close_requested())
        return 0;
      // The label is free at once, so that a window of the same label can be built right after.
      if (find(w.options.label) == &w) forget(w);
      DestroyWindow(hwnd);
      return 0;
    case WM_NCDESTROY: {
      *w.alive = false;
      if (w.controller) w.controller->Close();
      w.controller.Reset();
      w.webview.Reset();
      w.settings.Reset();
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      // The window object ends here: take it out of the map, tell the page API if it was still
      // known, and run its last hook before it goes.
      // A window still being built belongs to its builder, which finds it closed; nobody else
      // knew it.
      std::unique_ptr<Window> owned;
      const auto it = windows_.find(w.options.label);
      if (it != windows_.end() && it->second.get() == &w) {
        owned = std::move(it->second);
        windows_.erase(it);
      }
      if (!owned) return 0;
      forget(w);
      if (w.options.hooks.destroyed) w.options.hooks.destroyed();
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void WinDesktop::destroy_all() {
  // At the end of the program: no page is told of anything any more, and the environment goes
  // with the last window, before COM does.
  inbox_ = nullptr;
  while (!windows_.empty()) {
    HWND hwnd = windows_.begin()->second->hwnd;
    if (hwnd == nullptr || !IsWindow(hwnd)) {
      windows_.erase(windows_.begin());
      continue;
    }
    DestroyWindow(hwnd);
  }
  environment_.Reset();
}

bool WinDesktop::has_window(const std::string& label) const { return find(label) != nullptr; }

std::optional<std::string> WinDesktop::current_url(const std::string& label) const {
  const Window* w = find(label);
  if (!w || !w->webview) return std::nullopt;
  LPWSTR source = nullptr;
  if (FAILED(w->webview->get_Source(&source))) return std::nullopt;
  return program_url(take(source));
}

bool WinDesktop::navigate(const std::string& label, const std::string& url) {
  Window* w = find(label);
  return w && w->webview && SUCCEEDED(w->webview->Navigate(to_wide(webview_url(url)).c_str()));
}

bool WinDesktop::show(const std::string& label) {
  Window* w = find(label);
  if (!w) return false;
  // A minimised window counts as not shown, and showing it restores it: a window without a
  // task-bar button (the overlay) has no other way back.
  if (IsIconic(w->hwnd)) ShowWindow(w->hwnd, w->options.focus ? SW_RESTORE : SW_SHOWNOACTIVATE);
  ShowWindow(w->hwnd, w->options.focus && w->options.accepts_focus ? SW_SHOW : SW_SHOWNOACTIVATE);
  if (w->controller) w->controller->put_IsVisible(TRUE);
  return true;
}

bool WinDesktop::hide(const std::string& label) {
  Window* w = find(label);
  if (!w) return false;
  ShowWindow(w->hwnd, SW_HIDE);
  if (w->controller) w->controller->put_IsVisible(FALSE);
  return true;
}

bool WinDesktop::unminimize(const std::string& label) {
  Window* w = find(label);
  if (!w) return false;
  if (IsIconic(w->hwnd)) ShowWindow(w->hwnd, SW_RESTORE);
  return true;
}

bool WinDesktop::minimize(const std::string& label) {
  Window* w = find(label);
  if (!w) return false;
  ShowWindow(w->hwnd, SW_MINIMIZE);
  return true;
}

bool WinDesktop::toggle_maximize(const std::string& label) {
  Window* w = find(label);
  if (!w) return false;
  ShowWindow(w->hwnd, IsZoomed(w->hwnd) ? SW_RESTORE : SW_MAXIMIZE);
  return true;
}

bool WinDesktop::focus(const std::string& label) {
  Window* w = find(label);
  if (!w) return false;
  SetForegroundWindow(w->hwnd);
  if (w->controller) w->controller->MoveFocus(0);  // COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
  return true;
}

bool WinDesktop::close(const std::string& label) {
  Window* w = find(label);
  if (!w) return false;
  HWND hwnd = w->hwnd;
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  return !IsWindow(hwnd);
}

bool WinDesktop::start_dragging(const std::string& label) {
  Window* w = find(label);
  if (!w ||
      (GetAsyncKeyState(GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON) & 0x8000) == 0)
    return false;
  // The system's own move loop, as if the caption had been pressed.
  ReleaseCapture();
  POINT at{};
  GetCursorPos(&at);
  PostMessageW(w->hwnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
  return true;
}

bool WinDesktop::is_visible(const std::string& label) const {
  const Window* w = find(label);
  return w && IsWindowVisible(w->hwnd) && !IsIconic(w->hwnd);
}

bool WinDesktop::set_title(const std::string& label, const std::string& title) {
  Window* w = find(label);
  return w && SetWindowTextW(w->hwnd, to_wide(title).c_str());
}

bool WinDesktop::set_dark_theme(const std::string& label, bool dark) {
  Window* w = find(label);
  return w && native_.set_dark_theme(reinterpret_cast<NativeHandle>(w->hwnd), dark);
}

bool WinDesktop::set_capture_excluded(const std::string& label, bool excluded) {
  Window* w = find(label);
  return w && native_.set_capture_excluded(reinterpret_cast<NativeHandle>(w->hwnd), excluded);
}

bool WinDesktop::set_click_through(const std::string& label, bool on) {
  Window* w = find(label);
  if (!w) return false;
  w->click_through = on;
  return native_.set_input_passthrough(reinterpret_cast<NativeHandle>(w->hwnd), on);
}

bool WinDesktop::set_always_on_top(const std::string& label, bool on) {
  Window* w = find(label);
  return w && SetWindowPos(w->hwnd, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                           SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

std::optional<Rect> WinDesktop::outer_bounds(const std::string& label) const {
  const Window* w = find(label);
  RECT r{};
  if (!w || !GetWindowRect(w->hwnd, &r)) return std::nullopt;
  return rect_of(r);
}

bool WinDesktop::set_outer_bounds(const std::string& label, const Rect& outer) {
  Window* w = find(label);
  return w && SetWindowPos(w->hwnd, nullptr, outer.x, outer.y, outer.width, outer.height,
                           SWP_NOZORDER | SWP_NOACTIVATE);
}

std::vector<Monitor> WinDesktop::monitors() const {
  std::vector<Monitor> list;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        auto& out = *reinterpret_cast<std::vector<Monitor>*>(data);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (!GetMonitorInfoW(monitor, &info)) return TRUE;
        UINT dpi_x = 96, dpi_y = 96;
        if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = 96;
        out.push_back({rect_of(info.rcMonitor), rect_of(info.rcWork), dpi_x / 96.0,
                       (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&list));
  return list;
}

bool WinDesktop::eval_script(const std::string& label, const std::string& script) {
  Window* w = find(label);
  return w && w->webview && SUCCEEDED(w->webview->ExecuteScript(to_wide(script).c_str(), nullptr));
}

std::optional<std::string> WinDesktop::user_agent(const std::string& label) const {
  const Window* w = find(label);
  if (!w || !w->settings) return std::nullopt;
  const auto settings2 = query<ICoreWebView2Settings2>(w->settings);
  if (!settings2) return std::nullopt;
  LPWSTR agent = nullptr;
  if (FAILED(settings2->get_UserAgent(&agent))) return std::nullopt;
  return take(agent);
}

bool WinDesktop::set_user_agent(const std::string& label, const std::string& user_agent) {
  Window* w = find(label);
  if (!w || !w->settings) return false;
  const auto settings2 = query<ICoreWebView2Settings2>(w->settings);
  return settings2 && SUCCEEDED(settings2->put_UserAgent(to_wide(user_agent).c_str()));
}

bool WinDesktop::deliver(const std::string& label, std::uint64_t document,
                         const std::string& text) {
  Window* w = find(label);
  if (!w || !w->webview || w->document != document) return false;
  return SUCCEEDED(w->webview->PostWebMessageAsString(to_wide(text).c_str()));
}

}  // namespace talven::windows
