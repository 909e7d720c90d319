#include "platform/windows/webview2/webview2_runtime.h"

#include <wrl/client.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/windows/com.h"
#include "platform/windows/webview2/webview2_api.h"
#include "platform/windows/wide.h"

namespace talven::windows {
namespace {

namespace fs = std::filesystem;

// A 64-bit process loads the x64 build of the runtime's DLL.
const fs::path kDllInFolder = fs::path(L"EBWebView") / L"x64" / L"EmbeddedBrowserWebView.dll";

// A runtime's version: four dot-separated decimal numbers ("120.0.2210.91"). Anything else is
// refused rather than put into a path: the text becomes (or is) a folder name, so a value such
// as "..\\x" must never reach the file system. All zeros is how the installer marks a runtime
// that is not (or no longer) installed.
enum class VersionCheck { valid, not_installed, malformed };

using VersionNumbers = std::array<std::uint32_t, 4>;

VersionCheck check_version(std::wstring_view text, VersionNumbers* numbers = nullptr) {
  if (text.empty()) return VersionCheck::not_installed;
  VersionNumbers parsed{};
  size_t parts = 0;
  bool all_zero = true;
  size_t digits = 0;
  std::uint32_t value = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == L'.') {
      // Nine digits at most: every number fits in 32 bits.
      if (digits == 0 || digits > 9 || parts == parsed.size()) return VersionCheck::malformed;
      parsed[parts++] = value;
      digits = 0;
      value = 0;
      continue;
    }
    if (text[i] < L'0' || text[i] > L'9') return VersionCheck::malformed;
    if (text[i] != L'0') all_zero = false;
    value = value * 10 + static_cast<std::uint32_t>(text[i] - L'0');
    ++digits;
  }
  if (parts != parsed.size()) return VersionCheck::malformed;
  if (numbers) *numbers = parsed;
  return all_zero ? VersionCheck::not_installed : VersionCheck::valid;
}

// Whether a valid version is older than the oldest runtime this program (and the loader) takes.
bool too_old(std::wstring_view version) {
  VersionNumbers numbers{}, minimum{};
  check_version(version, &numbers);
  check_version(kMinimumRuntimeVersion, &minimum);
  return numbers < minimum;
}

const char* scope_name(RuntimeScope scope) {
  return scope == RuntimeScope::machine ? "per-machine" : "per-user";
}

RuntimeSource source_of(RuntimeScope scope) {
  return scope == RuntimeScope::machine ? RuntimeSource::machine : RuntimeSource::user;
}

// Appends "<place>: <why>" to a lookup's failure text.
void add_note(std::string& failure, const std::string& place, const std::string& why) {
  if (!failure.empty()) failure += "; ";
  failure += place + ": " + why;
}

// Only its start: a registry value may be of any length and goes to the log.
std::string quoted_start(std::wstring_view text) {
  return "\"" + to_utf8(text.substr(0, 40)) + (text.size() > 40 ? "...\"" : "\"");
}

// Where the installer puts the runtime's version folders when the registration does not say:
// under the 32-bit program files for a per-machine install, under the user's local application
// data for a per-user one.
std::optional<fs::path> default_install_root(const RuntimeProbe& probe, RuntimeScope scope) {
  std::optional<std::wstring> base;
  if (scope == RuntimeScope::machine) {
    base = probe.environment(L"ProgramFiles(x86)");
    if (!base || base->empty()) base = probe.environment(L"ProgramFiles");
  } else {
    base = probe.environment(L"LOCALAPPDATA");
  }
  if (!base || base->empty()) return std::nullopt;
  const fs::path root(*base);
  if (!root.is_absolute()) return std::nullopt;
  return root / L"Microsoft" / L"EdgeWebView" / L"Application";
}

bool exists(const RuntimeProbe& probe, const fs::path& file) {
  try {
    return probe.file_exists(file);
  } catch (...) {
    return false;
  }
}

// One registration: its runtime, or why it gives none (appended to `failure`).
std::optional<WebView2Runtime> registered_runtime(const RuntimeProbe& probe, RuntimeScope scope,
                                                  std::string& failure) {
  const auto note = [&](const std::string& why) { add_note(failure, scope_name(scope), why); };
  const std::optional<std::wstring> pv = probe.registry_string(scope, kRuntimeClientKey, L"pv");
  if (!pv) {
    note("not registered");
    return std::nullopt;
  }
  switch (check_version(*pv)) {
    case VersionCheck::malformed:
      note("version " + quoted_start(*pv) + " is not a version");
      return std::nullopt;
    case VersionCheck::not_installed:
      note(pv->empty() ? "no version (not installed)" : to_utf8(*pv) + " (not installed)");
      return std::nullopt;
    case VersionCheck::valid:
      break;
  }
  if (too_old(*pv)) {
    note(to_utf8(*pv) + " is older than " + to_utf8(kMinimumRuntimeVersion));
    return std::nullopt;
  }
  // The registration's own install location when it gives an absolute one, else the installer's
  // usual folder for the scope.
  std::vector<fs::path> roots;
  if (const auto location = probe.registry_string(scope, kRuntimeClientKey, L"location");
      location && !location->empty() && fs::path(*location).is_absolute())
    roots.emplace_back(*location);
  if (const auto root = default_install_root(probe, scope);
      root && (roots.empty() || roots.front() != *root))
    roots.push_back(*root);
  std::string looked;
  for (const fs::path& root : roots) {
    WebView2Runtime runtime{root / *pv, root / *pv / kDllInFolder, *pv, source_of(scope)};
    if (exists(probe, runtime.dll)) return runtime;
    looked += (looked.empty() ? "" : ", ") + to_utf8(runtime.dll.wstring());
  }
  note(to_utf8(*pv) + (looked.empty() ? " has no install folder" : " lacks " + looked));
  return std::nullopt;
}

// The runtime updater's record of one scope: its runtime, or why it gives none (appended to
// `failure`).
std::optional<WebView2Runtime> recorded_runtime(const RuntimeProbe& probe, RuntimeScope scope,
                                                std::string& failure) {
  const auto note = [&](const std::string& why) {
    add_note(failure, std::string(scope_name(scope)) + " EBWebView", why);
  };
  const std::optional<std::wstring> value =
      probe.registry_string(scope, kRuntimeClientStateKey, kRuntimeFolderValue);
  if (!value || value->empty()) {
    note("not set");
    return std::nullopt;
  }
  fs::path folder(*value);
  if (!folder.is_absolute()) {
    note(quoted_start(*value) + " is not an absolute folder");
    return std::nullopt;
  }
  // "...\\120.0.2210.91\\" names the folder "120.0.2210.91"; "...\\120.0.2210.91\\.." does not.
  folder = folder.lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  const std::wstring version = folder.filename().wstring();
  if (check_version(version) != VersionCheck::valid) {
    note(quoted_start(*value) + " is not a version folder");
    return std::nullopt;
  }
  if (too_old(version)) {
    note(to_utf8(version) + " is older than " + to_utf8(kMinimumRuntimeVersion));
    return std::nullopt;
  }
  WebView2Runtime runtime{folder, folder / kDllInFolder, version, source_of(scope)};
  if (!exists(probe, runtime.dll)) {
    note(to_utf8(folder.wstring()) + " lacks " + to_utf8(runtime.dll.wstring()));
    return std::nullopt;
  }
  return runtime;
}

}  // namespace

int runtime_type_of(RuntimeSource source) {
  return source == RuntimeSource::override_folder ? 1 : 0;
}

RuntimeLookup find_webview2_runtime(const RuntimeProbe& probe) {
  RuntimeLookup lookup;
  try {
    if (const auto folder = probe.environment(kBrowserFolderVariable); folder && !folder->empty()) {
      fs::path path(*folder);
      if (path.is_relative()) path = probe.program_folder / path;
      path = path.lexically_normal();
      // "runtime\" and "runtime\x\.." name the folder "runtime".
      if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
      WebView2Runtime runtime{path, path / kDllInFolder, L"", RuntimeSource::override_folder};
      if (exists(probe, runtime.dll)) {
        lookup.runtime = std::move(runtime);
      } else {
        lookup.failure = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names " + to_utf8(path.wstring()) +
                         ", which lacks " + to_utf8(runtime.dll.wstring());
      }
      return lookup;
    }
    // The user first, then the machine: the order of Microsoft's loader, so that this program
    // runs on the runtime every other WebView2 program of the user runs on.
    for (const RuntimeScope scope : {RuntimeScope::user, RuntimeScope::machine}) {
      if (auto runtime = recorded_runtime(probe, scope, lookup.failure)) {
        lookup.runtime = std::move(runtime);
        lookup.failure.clear();
        return lookup;
      }
    }
    // A fallback of this program's own for a runtime that left no record for the loader: the
    // installer's registrations, the machine's first, since the system's updater keeps that one
    // current for every user.
    for (const RuntimeScope scope : {RuntimeScope::machine, RuntimeScope::user}) {
      if (auto runtime = registered_runtime(probe, scope, lookup.failure)) {
        lookup.runtime = std::move(runtime);
        lookup.failure.clear();
        return lookup;
      }
    }
  } catch (const std::exception& error) {
    // A path the system cannot represent, or memory: no runtime rather than a crash at start.
    lookup.runtime.reset();
    lookup.failure = std::string("runtime lookup failed: ") + error.what();
  }
  return lookup;
}

RuntimeProbe system_runtime_probe() {
  RuntimeProbe probe;
  probe.registry_string = [](RuntimeScope scope, std::wstring_view key,
                             std::wstring_view value) -> std::optional<std::wstring> {
    // The runtime's updater is a 32-bit program: its per-machine keys live in the 32-bit view
    // of the registry, which is SOFTWARE\WOW6432Node for a 64-bit process.
    const HKEY hive = scope == RuntimeScope::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const REGSAM view = scope == RuntimeScope::machine ? KEY_WOW64_32KEY : 0;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(hive, std::wstring(key).c_str(), 0, KEY_QUERY_VALUE | view, &opened) !=
        ERROR_SUCCESS)
      return std::nullopt;
    const std::wstring name(value);
    std::optional<std::wstring> result;
    DWORD bytes = 0;
    LSTATUS status =
        RegGetValueW(opened, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    // The value may grow between asking for its size and reading it; a few tries.
    for (int attempt = 0; status == ERROR_SUCCESS && attempt < 3; ++attempt) {
      std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
      DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      status =
          RegGetValueW(opened, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &size);
      if (status == ERROR_MORE_DATA) {
        bytes = size;
        status = ERROR_SUCCESS;
        continue;
      }
      if (status != ERROR_SUCCESS) break;
      text.resize(size / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      result = std::move(text);
      break;
    }
    RegCloseKey(opened);
    return result;
  };
  probe.environment = [](std::wstring_view name) -> std::optional<std::wstring> {
    const std::wstring name_text(name);
    SetLastError(ERROR_SUCCESS);
    DWORD needed = GetEnvironmentVariableW(name_text.c_str(), nullptr, 0);
    if (needed == 0)
      return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                      : std::optional<std::wstring>(L"");
    // Another thread may change the variable in between; a few tries with its new size.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::wstring text(needed, L'\0');
      SetLastError(ERROR_SUCCESS);
      const DWORD got = GetEnvironmentVariableW(name_text.c_str(), text.data(), needed);
      if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      if (got < needed) {
        text.resize(got);
        return text;
      }
      needed = got;
    }
    return std::nullopt;
  };
  probe.file_exists = [](const fs::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  };
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n > 0 && n < MAX_PATH) probe.program_folder = fs::path(std::wstring(path, n)).parent_path();
  return probe;
}

RuntimeLoad load_runtime(const WebView2Runtime& runtime) {
  RuntimeLoad load;
  const fs::path& dll = runtime.dll;
  // The DLL's own imports are looked for next to it first, not in the program's folder.
  HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    const DWORD code = GetLastError();
    load.error = "cannot load " + to_utf8(dll.wstring()) + ": " + system_message(code);
    return load;
  }
  FARPROC entry = GetProcAddress(module, kCreateEnvironmentEntryPoint);
  if (entry == nullptr) {
    const DWORD code = GetLastError();
    FreeLibrary(module);
    load.error = to_utf8(dll.wstring()) + " has no " + kCreateEnvironmentEntryPoint + ": " +
                 system_message(code);
    return load;
  }
  LoadedRuntime loaded;
  loaded.module = module;
  // GetProcAddress hands back every export as FARPROC; the runtime's export has the type above.
  loaded.create_environment = reinterpret_cast<CreateWebViewEnvironmentWithOptionsInternalFn>(
      reinterpret_cast<void*>(entry));
  loaded.runtime_type = runtime_type_of(runtime.source);
  load.loaded = loaded;
  return load;
}

namespace {

using webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
using webview2::ICoreWebView2Environment;

// COM interfaces have no virtual destructor by design: objects end through Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Stands between the runtime and the caller's handler for the first try: a success goes on to
// the caller, a failure starts the second try, whose answer goes to the caller's handler
// directly.
class RetryOnFailure final
    : public ComObject<RetryOnFailure, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
 public:
  struct Call {
    LoadedRuntime runtime;
    std::wstring user_data_folder;
    bool has_user_data_folder = false;
    Microsoft::WRL::ComPtr<IUnknown> options;
    Microsoft::WRL::ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler;

    HRESULT start(IUnknown* answer_to) const {
      return runtime.create_environment(true, runtime.runtime_type,
                                        has_user_data_folder ? user_data_folder.c_str() : nullptr,
                                        options.Get(), answer_to);
    }
  };

  explicit RetryOnFailure(Call call) : call_(std::move(call)) {}
  // The try was refused at once: should the runtime still answer it, that answer is dropped.
  void drop_answer() { answered_ = true; }

  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) override {
    // A runtime that answers twice is not retried twice.
    if (answered_) return S_OK;
    answered_ = true;
    if (SUCCEEDED(result) && environment != nullptr)
      return call_.handler->Invoke(result, environment);
    const HRESULT started = call_.start(call_.handler.Get());
    if (FAILED(started)) return call_.handler->Invoke(started, nullptr);
    return S_OK;
  }

 private:
  bool answered_ = false;
  Call call_;
};

#pragma GCC diagnostic pop

}  // namespace

HRESULT create_environment(const LoadedRuntime& runtime, PCWSTR user_data_folder, IUnknown* options,
                           IUnknown* handler) {
  if (runtime.create_environment == nullptr) return E_NOTIMPL;
  if (handler == nullptr) return E_POINTER;
  RetryOnFailure::Call call;
  call.runtime = runtime;
  call.has_user_data_folder = user_data_folder != nullptr;
  if (user_data_folder) call.user_data_folder = user_data_folder;
  call.options = options;
  if (FAILED(
          handler->QueryInterface(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::kIid,
                                  reinterpret_cast<void**>(call.handler.GetAddressOf()))) ||
      !call.handler)
    return E_NOINTERFACE;
  // Held here by its creation's reference (not through ComPtr::Attach, which in mingw-w64's
  // header takes one more), and by the runtime while it has the try.
  auto* const first = new RetryOnFailure(call);
  const HRESULT started = call.start(first);
  if (SUCCEEDED(started)) {
    first->Release();
    return started;
  }
  first->drop_answer();
  first->Release();
  // Refused at once: the runtime will not call the first try's handler, so the second try is
  // started here, answering to the caller directly.
  return call.start(call.handler.Get());
}

std::wstring runtime_missing_text(std::wstring_view product) {
  // The address on a line of its own: the message box wraps long lines wherever it likes.
  return std::wstring(product) +
         L" needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
         L"computer.\n\nDownload the Evergreen Bootstrapper from\n" +
         kRuntimeDownloadPage + L"\nrun it, then start " + std::wstring(product) + L" again.";
}

}  // namespace talven::windows
