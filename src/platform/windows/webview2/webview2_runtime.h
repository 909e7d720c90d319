#pragma once
// Finding and loading the WebView2 runtime without Microsoft's loader DLL, the way that loader
// does it: the runtime's folder comes from the registry value the runtime's updater writes (or
// from WEBVIEW2_BROWSER_EXECUTABLE_FOLDER), and the environment is created through the entry
// point of the runtime's own EmbeddedBrowserWebView.dll.
#include <windows.h>
// After windows.h: it needs its types.
#include <unknwn.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talven::windows {

// The entry point that EmbeddedBrowserWebView.dll exports and that Microsoft's loader calls to
// create an environment. Microsoft does not document it (only the loader's
// CreateCoreWebView2EnvironmentWithOptions is): the name and this signature are the runtime's
// export as the loader calls it, and may change with a runtime update, which is why
// load_runtime checks for the name and every caller goes through this one type.
// `runtime_type` says how the runtime was found (runtime_type_of); `check_running_instance` true
// lets a browser process of the same user data folder be shared. The result arrives through
// `environment_created_handler` (ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler),
// on the calling thread's message loop.
using CreateWebViewEnvironmentWithOptionsInternalFn = HRESULT(STDMETHODCALLTYPE*)(
    bool check_running_instance, int runtime_type, PCWSTR user_data_folder,
    IUnknown* environment_options, IUnknown* environment_created_handler);
inline constexpr char kCreateEnvironmentEntryPoint[] =
    "CreateWebViewEnvironmentWithOptionsInternal";

// Where an installed runtime registers itself.
enum class RuntimeScope {
  machine,  // HKEY_LOCAL_MACHINE, in the 32-bit view (WOW6432Node on 64-bit Windows)
  user,     // HKEY_CURRENT_USER
};

// The system as the lookup sees it; every member must be set. Each answers without throwing.
struct RuntimeProbe {
  // A REG_SZ value of a key under the scope's hive; none when the key or value is missing or
  // of another type.
  std::function<std::optional<std::wstring>(RuntimeScope scope, std::wstring_view key,
                                            std::wstring_view value)>
      registry_string;
  // An environment variable of this process; none when it is not set.
  std::function<std::optional<std::wstring>(std::wstring_view name)> environment;
  // Whether a regular file exists at the path.
  std::function<bool(const std::filesystem::path& file)> file_exists;
  // The folder of the running program, against which a relative override folder is taken.
  std::filesystem::path program_folder;
};

enum class RuntimeSource {
  override_folder,  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
  machine,
  user,
};

// The entry point's `runtime_type` for a runtime found this way: 1 for a runtime in a fixed
// folder (the variable), 0 for an installed one.
int runtime_type_of(RuntimeSource source);

struct WebView2Runtime {
  std::filesystem::path folder;  // holds msedgewebview2.exe
  std::filesystem::path dll;     // folder\EBWebView\x64\EmbeddedBrowserWebView.dll
  std::wstring version;          // the folder's version; empty for the override folder
  RuntimeSource source = RuntimeSource::machine;
};

struct RuntimeLookup {
  std::optional<WebView2Runtime> runtime;
  // When none was found: what each place held, for the log ("machine: not registered; ...").
  std::string failure;
};

// The runtime updater's record of the installed runtime: its `EBWebView` value is the full path
// of the runtime's version folder (whose name is the version). Microsoft's loader reads it.
inline constexpr wchar_t kRuntimeClientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t kRuntimeFolderValue[] = L"EBWebView";
// The runtime installer's registration: its `pv` value is the version, and its `location`
// value, when there is one, the folder that holds the version folders.
inline constexpr wchar_t kRuntimeClientKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t kBrowserFolderVariable[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// Older runtimes are refused, as Microsoft's loader refuses them.
inline constexpr wchar_t kMinimumRuntimeVersion[] = L"86.0.616.0";

// The runtime this program uses:
// 1. WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, when set and not empty, names the runtime's folder
//    (relative to the program's folder when relative) and wins over everything: when that
//    folder lacks the DLL, nothing else is tried, since the person asked for that runtime.
// 2. The `EBWebView` folder of the user's ClientState record, then of the machine's, as
//    Microsoft's loader looks: so the program runs on the runtime every other WebView2 program
//    of this user runs on. A folder is used when it is absolute, its name is a four-part
//    version not older than kMinimumRuntimeVersion, and the DLL is in it.
// 3. Only when neither gives a runtime: the installer's registrations, per machine and then per
//    user (an order of this program's own; the loader does not read them). Each is used when
//    its `pv` is such a version and the DLL exists in that version's folder.
// Whatever does not qualify is passed over for the next place, and noted in `failure`.
RuntimeLookup find_webview2_runtime(const RuntimeProbe& probe);

// The registry, environment and files of this process.
RuntimeProbe system_runtime_probe();

struct LoadedRuntime {
  HMODULE module = nullptr;  // never freed: the environment's objects live in it until exit
  CreateWebViewEnvironmentWithOptionsInternalFn create_environment = nullptr;
  int runtime_type = 0;  // runtime_type_of the runtime's source
};

// Loads the runtime's DLL (its own dependencies resolved from its folder) and finds the entry
// point; on failure the text says which step failed and the system's reason, and nothing stays
// loaded.
struct RuntimeLoad {
  std::optional<LoadedRuntime> loaded;
  std::string error;
};
RuntimeLoad load_runtime(const WebView2Runtime& runtime);

// Starts creating the environment through the runtime's entry point, with its runtime type and
// a running browser of the same `user_data_folder` shared. `handler` must implement
// ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler. When the creation fails, whether
// the entry point refuses at once or the runtime answers with a failure (or without an
// environment), it is tried once more, as Microsoft's loader does; the handler hears only the
// last try's answer. A failed result means the handler will not be called. UI thread; the
// answer comes through its message loop.
HRESULT create_environment(const LoadedRuntime& runtime, PCWSTR user_data_folder, IUnknown* options,
                           IUnknown* handler);

// The page where the runtime is downloaded.
inline constexpr wchar_t kRuntimeDownloadPage[] =
    L"https://developer.microsoft.com/microsoft-edge/webview2/";
// The message box text shown when no runtime was found, naming the program `product`.
std::wstring runtime_missing_text(std::wstring_view product);

}  // namespace talven::windows
