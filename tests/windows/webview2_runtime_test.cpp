// Finding the WebView2 runtime (over a scripted registry, environment and file system, and over
// the real ones of the wine prefix) and loading its DLL (stand-in DLLs built with the tests).
#include "platform/windows/webview2/webview2_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <wrl/client.h>

#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/windows/webview2/webview2_api.h"
#include "platform/windows/wide.h"
#include "test_support.h"

namespace talven::windows {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A registry, environment and file system given by the test, recording which files were
// looked at.
struct FakeSystem {
  std::optional<std::wstring> machine_pv, user_pv, machine_location;
  // The ClientState records' EBWebView folders.
  std::optional<std::wstring> machine_folder, user_folder;
  std::map<std::wstring, std::wstring> environment{
      {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
      {L"LOCALAPPDATA", L"C:\\Users\\ann\\AppData\\Local"}};
  std::set<std::wstring> files;
  std::vector<std::wstring> looked_at;

  RuntimeProbe probe() {
    RuntimeProbe p;
    p.registry_string = [this](RuntimeScope scope, std::wstring_view key,
                               std::wstring_view value) -> std::optional<std::wstring> {
      if (key == kRuntimeClientStateKey && value == kRuntimeFolderValue)
        return scope == RuntimeScope::machine ? machine_folder : user_folder;
      if (key != kRuntimeClientKey) return std::nullopt;
      if (value == L"pv") return scope == RuntimeScope::machine ? machine_pv : user_pv;
      if (value == L"location" && scope == RuntimeScope::machine) return machine_location;
      return std::nullopt;
    };
    p.environment = [this](std::wstring_view name) -> std::optional<std::wstring> {
      const auto found = environment.find(std::wstring(name));
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    p.file_exists = [this](const fs::path& file) {
      looked_at.push_back(file.wstring());
      return files.contains(file.wstring());
    };
    p.program_folder = L"C:\\Apps\\TALVEN";
    return p;
  }
};

const std::wstring kDll = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
const std::wstring kMachineRoot = L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
const std::wstring kUserRoot =
    L"C:\\Users\\ann\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";

TEST(WebView2RuntimeLookup, WhereTheRuntimeIsFound) {
  const std::wstring machine = kMachineRoot + L"\\120.0.2210.91";
  const std::wstring user = kUserRoot + L"\\121.0.2277.4";
  const std::wstring custom = L"D:\\WebView2\\122.0.1.0";
  struct Case {
    const char* name;
    std::optional<std::wstring> variable, machine_pv, user_pv, machine_location;
    std::set<std::wstring> files;
    // Expected: the runtime's folder and source, or none and a part of the failure text.
    std::optional<std::wstring> folder;
    RuntimeSource source;
    std::string failure;
    // The ClientState records' folders.
    std::optional<std::wstring> user_folder = std::nullopt, machine_folder = std::nullopt;
  };
  // clang-format off
  const Case cases[] = {
      {"the variable names a folder with the DLL, and wins over the registry",
       L"E:\\Fixed\\Runtime", L"120.0.2210.91", std::nullopt, std::nullopt,
       {L"E:\\Fixed\\Runtime" + kDll, machine + kDll}, L"E:\\Fixed\\Runtime",
       RuntimeSource::override_folder, ""},
      {"a relative variable is taken from the program's folder", L"runtime\\.\\x64\\..",
       std::nullopt, std::nullopt, std::nullopt, {L"C:\\Apps\\TALVEN\\runtime" + kDll},
       L"C:\\Apps\\TALVEN\\runtime", RuntimeSource::override_folder, ""},
      {"the variable names a folder without the DLL: nothing else is tried", L"E:\\Empty",
       L"120.0.2210.91", L"121.0.2277.4", std::nullopt, {machine + kDll, user + kDll},
       std::nullopt, {}, "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names E:\\Empty"},
      {"an empty variable counts as unset", L"", L"120.0.2210.91", std::nullopt, std::nullopt,
       {machine + kDll}, machine, RuntimeSource::machine, ""},
      {"per machine only", std::nullopt, L"120.0.2210.91", std::nullopt, std::nullopt,
       {machine + kDll}, machine, RuntimeSource::machine, ""},
      {"per user only", std::nullopt, std::nullopt, L"121.0.2277.4", std::nullopt,
       {user + kDll}, user, RuntimeSource::user, ""},
      {"both: the per-machine one wins, even when older", std::nullopt, L"120.0.2210.91",
       L"121.0.2277.4", std::nullopt, {machine + kDll, user + kDll}, machine,
       RuntimeSource::machine, ""},
      {"per machine 0.0.0.0 is not installed: the per-user one is used", std::nullopt,
       L"0.0.0.0", L"121.0.2277.4", std::nullopt, {user + kDll}, user, RuntimeSource::user, ""},
      {"an empty version is not installed", std::nullopt, L"", std::nullopt, std::nullopt, {},
       std::nullopt, {}, "per-machine: no version (not installed); per-user: not registered"},
      {"per machine version folder missing: the per-user one is used", std::nullopt,
       L"120.0.2210.91", L"121.0.2277.4", std::nullopt, {user + kDll}, user,
       RuntimeSource::user, ""},
      {"version folder missing and no other runtime", std::nullopt, L"120.0.2210.91",
       std::nullopt, std::nullopt, {}, std::nullopt, {},
       "per-machine: 120.0.2210.91 lacks C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\"
       "Application\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"},
      {"the registration's own install location comes first", std::nullopt, L"122.0.1.0",
       std::nullopt, L"D:\\WebView2", {custom + kDll, kMachineRoot + L"\\122.0.1.0" + kDll},
       custom, RuntimeSource::machine, ""},
      {"a relative install location is ignored", std::nullopt, L"122.0.1.0", std::nullopt,
       L"WebView2", {kMachineRoot + L"\\122.0.1.0" + kDll}, kMachineRoot + L"\\122.0.1.0",
       RuntimeSource::machine, ""},
      {"nothing registered", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {},
       std::nullopt, {},
       "per-user EBWebView: not set; per-machine EBWebView: not set; "
       "per-machine: not registered; per-user: not registered"},
      // The updater's records, as Microsoft's loader reads them.
      {"the user's record comes first, before the machine's and the registrations",
       std::nullopt, L"120.0.2210.91", std::nullopt, std::nullopt,
       {L"D:\\U\\123.0.1.2" + kDll, L"D:\\M\\124.0.1.2" + kDll, machine + kDll},
       L"D:\\U\\123.0.1.2", RuntimeSource::user, "", L"D:\\U\\123.0.1.2",
       L"D:\\M\\124.0.1.2"},
      {"the machine's record when the user has none", std::nullopt, L"120.0.2210.91",
       L"121.0.2277.4", std::nullopt, {L"D:\\M\\124.0.1.2" + kDll, machine + kDll, user + kDll},
       L"D:\\M\\124.0.1.2", RuntimeSource::machine, "", std::nullopt, L"D:\\M\\124.0.1.2"},
      {"a recorded folder without the DLL is passed over", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {L"D:\\M\\124.0.1.2" + kDll}, L"D:\\M\\124.0.1.2",
       RuntimeSource::machine, "", L"D:\\U\\123.0.1.2", L"D:\\M\\124.0.1.2"},
      {"recorded folders that all fail: the registrations still count", std::nullopt,
       L"120.0.2210.91", std::nullopt, std::nullopt, {machine + kDll}, machine,
       RuntimeSource::machine, "", L"D:\\U\\123.0.1.2", L"D:\\M\\124.0.1.2"},
      {"a trailing separator names the same folder", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, {L"D:\\U\\123.0.1.2" + kDll}, L"D:\\U\\123.0.1.2", RuntimeSource::user,
       "", L"D:\\U\\123.0.1.2\\"},
      {"86.0.616.0 is taken", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {L"D:\\U\\86.0.616.0" + kDll}, L"D:\\U\\86.0.616.0", RuntimeSource::user, "",
       L"D:\\U\\86.0.616.0"},
      {"recorded folders older than 86.0.616.0 are refused", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {L"D:\\U\\86.0.615.999" + kDll, L"D:\\M\\85.9.9999.0" + kDll},
       std::nullopt, {},
       "per-user EBWebView: 86.0.615.999 is older than 86.0.616.0; "
       "per-machine EBWebView: 85.9.9999.0 is older than 86.0.616.0",
       L"D:\\U\\86.0.615.999", L"D:\\M\\85.9.9999.0"},
      {"a registration older than 86.0.616.0 is refused", std::nullopt, L"80.0.361.48",
       L"121.0.2277.4", std::nullopt,
       {kMachineRoot + L"\\80.0.361.48" + kDll, user + kDll}, user, RuntimeSource::user, ""},
      {"only an old registration", std::nullopt, L"86.0.615.0", std::nullopt, std::nullopt,
       {kMachineRoot + L"\\86.0.615.0" + kDll}, std::nullopt, {},
       "per-machine: 86.0.615.0 is older than 86.0.616.0"},
      {"a record that names no version folder", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, {L"D:\\EdgeWebView\\Application" + kDll}, std::nullopt, {},
       "per-user EBWebView: \"D:\\EdgeWebView\\Application\" is not a version folder",
       L"D:\\EdgeWebView\\Application"},
      {"a relative record is refused", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       {L"C:\\Apps\\TALVEN\\123.0.1.2" + kDll, L"123.0.1.2" + kDll}, std::nullopt, {},
       "per-user EBWebView: \"123.0.1.2\" is not an absolute folder", L"123.0.1.2"},
      {"the variable wins over the records", L"E:\\Fixed\\Runtime", std::nullopt, std::nullopt,
       std::nullopt, {L"E:\\Fixed\\Runtime" + kDll, L"D:\\U\\123.0.1.2" + kDll},
       L"E:\\Fixed\\Runtime", RuntimeSource::override_folder, "", L"D:\\U\\123.0.1.2"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system;
    if (c.variable) system.environment[kBrowserFolderVariable] = *c.variable;
    system.machine_pv = c.machine_pv;
    system.user_pv = c.user_pv;
    system.machine_location = c.machine_location;
    system.user_folder = c.user_folder;
    system.machine_folder = c.machine_folder;
    system.files = c.files;
    const RuntimeLookup lookup = find_webview2_runtime(system.probe());
    if (!c.folder) {
      EXPECT_FALSE(lookup.runtime) << lookup.runtime->folder;
      EXPECT_THAT(lookup.failure, HasSubstr(c.failure));
      continue;
    }
    ASSERT_TRUE(lookup.runtime) << lookup.failure;
    EXPECT_EQ(lookup.runtime->folder.wstring(), *c.folder);
    EXPECT_EQ(lookup.runtime->dll.wstring(), *c.folder + kDll);
    EXPECT_EQ(lookup.runtime->source, c.source);
    // An installed runtime's folder is named after its version.
    EXPECT_EQ(lookup.runtime->version, c.source == RuntimeSource::override_folder
                                           ? L""
                                           : fs::path(*c.folder).filename().wstring());
    EXPECT_EQ(lookup.failure, "");
  }
}

// The version becomes a folder name: a value that is not a plain four-part version must never
// reach the file system, whatever else it holds.
TEST(WebView2RuntimeLookup, MalformedVersionsAreRefusedBeforeAnyPath) {
  // clang-format off
  const std::wstring malformed[] = {
      L"abc",           L"120.0.2210",     L"120.0.2210.91.1", L"120..2210.91",
      L".120.0.2210",   L"120.0.2210.91.", L" 120.0.2210.91",  L"120.0.2210.91 ",
      L"..\\..\\x.1.2", L"1.2.3.4\\..",    L"1.2.3.4/../x",    L"-1.0.0.0",
      L"1.2.3.1234567890", L"\u0661.2.3.4", std::wstring(L"1.2.3.4\0x", 9),
      std::wstring(100000, L'9'),
  };
  // clang-format on
  for (const std::wstring& pv : malformed) {
    FakeSystem system;
    system.machine_pv = pv;
    system.user_pv = pv;
    // The records name the same would-be folders.
    system.machine_folder = kMachineRoot + L"\\" + pv;
    system.user_folder = kUserRoot + L"\\" + pv;
    // Even a DLL under the would-be folder is not taken.
    system.files = {kMachineRoot + L"\\" + pv + kDll, kUserRoot + L"\\" + pv + kDll};
    const RuntimeLookup lookup = find_webview2_runtime(system.probe());
    EXPECT_FALSE(lookup.runtime) << lookup.runtime->folder;
    EXPECT_THAT(lookup.failure,
                HasSubstr("per-user EBWebView: \"" + to_utf8(kUserRoot).substr(0, 20)));
    EXPECT_THAT(lookup.failure, HasSubstr("is not a version folder"));
    EXPECT_THAT(lookup.failure, HasSubstr("is not a version"));
    EXPECT_LT(lookup.failure.size(), 400u);  // the log gets the values' start only
    EXPECT_TRUE(system.looked_at.empty()) << system.looked_at.front();
  }
}

TEST(WebView2RuntimeLookup, AProbeThatFailsGivesNoRuntimeInsteadOfThrowing) {
  FakeSystem system;
  system.machine_pv = L"120.0.2210.91";
  system.files = {kMachineRoot + L"\\120.0.2210.91" + kDll};
  {
    RuntimeProbe probe = system.probe();
    probe.registry_string = [](RuntimeScope, std::wstring_view,
                               std::wstring_view) -> std::optional<std::wstring> {
      throw std::runtime_error("registry gone");
    };
    const RuntimeLookup lookup = find_webview2_runtime(probe);
    EXPECT_FALSE(lookup.runtime);
    EXPECT_THAT(lookup.failure, HasSubstr("registry gone"));
  }
  {
    // A file check that throws counts as a missing file.
    RuntimeProbe probe = system.probe();
    probe.file_exists = [](const fs::path&) -> bool { throw std::runtime_error("disk gone"); };
    const RuntimeLookup lookup = find_webview2_runtime(probe);
    EXPECT_FALSE(lookup.runtime);
    EXPECT_THAT(lookup.failure, HasSubstr("lacks"));
  }
  {
    // Without the usual folders' variables there is nowhere to look.
    FakeSystem bare;
    bare.environment.clear();
    bare.user_pv = L"121.0.2277.4";
    const RuntimeLookup lookup = find_webview2_runtime(bare.probe());
    EXPECT_FALSE(lookup.runtime);
    EXPECT_THAT(lookup.failure, HasSubstr("per-user: 121.0.2277.4 has no install folder"));
  }
}

// The thin Win32 side, on the wine prefix's own registry and environment, under a key of the
// test's own.
TEST(WebView2RuntimeProbe, ReadsStringValuesEnvironmentAndFiles) {
  const std::wstring key = L"SOFTWARE\\TalvenTest\\Probe" + std::to_wstring(GetCurrentProcessId());
  const auto write = [&](HKEY hive, REGSAM view, const wchar_t* name, DWORD type, const void* data,
                         DWORD size) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(hive, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr,
                              &opened, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(opened, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(opened);
  };
  const wchar_t user_pv[] = L"121.0.2277.4";
  const wchar_t machine32_pv[] = L"120.0.2210.91";
  const wchar_t machine64_pv[] = L"99.0.0.1";
  const DWORD number = 7;
  write(HKEY_CURRENT_USER, 0, L"pv", REG_SZ, user_pv, sizeof user_pv);
  write(HKEY_CURRENT_USER, 0, L"number", REG_DWORD, &number, sizeof number);
  write(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"pv", REG_SZ, machine32_pv, sizeof machine32_pv);
  // Only in the 64-bit view: the per-machine scope must not see it.
  write(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, L"only64", REG_SZ, machine64_pv, sizeof machine64_pv);

  const RuntimeProbe probe = system_runtime_probe();
  EXPECT_EQ(probe.registry_string(RuntimeScope::user, key, L"pv"), std::wstring(user_pv));
  EXPECT_EQ(probe.registry_string(RuntimeScope::machine, key, L"pv"), std::wstring(machine32_pv));
  EXPECT_EQ(probe.registry_string(RuntimeScope::machine, key, L"only64"), std::nullopt);
  EXPECT_EQ(probe.registry_string(RuntimeScope::user, key, L"number"), std::nullopt);
  EXPECT_EQ(probe.registry_string(RuntimeScope::user, key, L"missing"), std::nullopt);
  EXPECT_EQ(probe.registry_string(RuntimeScope::user, key + L"\\missing", L"pv"), std::nullopt);
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\TalvenTest", 0, KEY_ALL_ACCESS | view,
                      &parent) == ERROR_SUCCESS) {
      RegDeleteTreeW(parent, key.substr(key.rfind(L'\\') + 1).c_str());
      RegCloseKey(parent);
    }
  }

  const std::wstring variable = L"TALVEN_TEST_PROBE_" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(SetEnvironmentVariableW(variable.c_str(), L"Z:\\some folder\\\u00E9"));
  EXPECT_EQ(probe.environment(variable), std::wstring(L"Z:\\some folder\\\u00E9"));
  ASSERT_TRUE(SetEnvironmentVariableW(variable.c_str(), nullptr));
  EXPECT_EQ(probe.environment(variable), std::nullopt);

  wintest::ScratchFolder scratch(L"probe");
  const fs::path file = scratch.path() / L"file.dll";
  CloseHandle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  EXPECT_TRUE(probe.file_exists(file));
  EXPECT_FALSE(probe.file_exists(scratch.path()));  // a folder is no DLL
  EXPECT_FALSE(probe.file_exists(scratch.path() / L"missing.dll"));
  EXPECT_EQ(probe.program_folder.wstring() + L"\\", wintest::program_folder());
}

// A folder laid out like a runtime's, holding one of the stand-in DLLs built with the tests as
// its EmbeddedBrowserWebView.dll.
fs::path runtime_folder(const wintest::ScratchFolder& scratch, const wchar_t* stand_in) {
  const fs::path folder = scratch.path() / L"130.0.1.2";
  fs::create_directories(folder / L"EBWebView" / L"x64");
  fs::copy_file(fs::path(wintest::program_folder()) / stand_in,
                folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll");
  return folder;
}

WebView2Runtime installed_in(const fs::path& folder, RuntimeSource source) {
  return {folder, folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll", L"130.0.1.2",
          source};
}

TEST(WebView2RuntimeLoad, AFolderWithoutTheDll) {
  wintest::ScratchFolder scratch(L"no-dll");
  const RuntimeLoad load = load_runtime(installed_in(scratch.path(), RuntimeSource::machine));
  EXPECT_FALSE(load.loaded);
  EXPECT_THAT(load.error, HasSubstr("cannot load "));
  EXPECT_THAT(load.error, HasSubstr("EBWebView\\x64\\EmbeddedBrowserWebView.dll: "));
}

TEST(WebView2RuntimeLoad, ADllWithoutTheEntryPointIsLeftUnloaded) {
  wintest::ScratchFolder scratch(L"no-entry");
  const fs::path folder = runtime_folder(scratch, L"fake_runtime_without_entry.dll");
  const RuntimeLoad load = load_runtime(installed_in(folder, RuntimeSource::machine));
  EXPECT_FALSE(load.loaded);
  EXPECT_THAT(load.error, HasSubstr("has no CreateWebViewEnvironmentWithOptionsInternal"));
  EXPECT_EQ(GetModuleHandleW((folder / L"EBWebView\\x64\\EmbeddedBrowserWebView.dll").c_str()),
            nullptr);
}

// COM interfaces have no virtual destructor by design: objects end through Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// An environment completion handler that records what it hears.
class RecordingHandler final
    : public webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, kIid) || IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the test's stack; counted only to see that every reference is given back.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result,
                                   webview2::ICoreWebView2Environment* environment) override {
    answers.emplace_back(result, environment);
    return S_OK;
  }

  long refs = 1;
  std::vector<std::pair<HRESULT, webview2::ICoreWebView2Environment*>> answers;
};

#pragma GCC diagnostic pop

// The whole way from the system's probe to a call of the entry point, with the folder given
// through the environment as a person testing another runtime would: such a runtime is of the
// fixed-folder type, an installed one is not.
TEST(WebView2RuntimeLoad, TheEntryPointOfTheFoundRuntimeIsCalledWithItsType) {
  wintest::ScratchFolder scratch(L"entry");
  const fs::path folder = runtime_folder(scratch, L"fake_runtime_with_entry.dll");
  ASSERT_TRUE(SetEnvironmentVariableW(kBrowserFolderVariable, folder.c_str()));
  const RuntimeLookup lookup = find_webview2_runtime(system_runtime_probe());
  SetEnvironmentVariableW(kBrowserFolderVariable, nullptr);
  ASSERT_TRUE(lookup.runtime) << lookup.failure;
  EXPECT_EQ(lookup.runtime->source, RuntimeSource::override_folder);

  RecordingHandler handler;
  for (const auto& [runtime, type] :
       {std::pair{*lookup.runtime, 1}, std::pair{installed_in(folder, RuntimeSource::user), 0},
        std::pair{installed_in(folder, RuntimeSource::machine), 0}}) {
    SCOPED_TRACE(type);
    const RuntimeLoad load = load_runtime(runtime);
    ASSERT_TRUE(load.loaded) << load.error;
    EXPECT_EQ(load.error, "");
    EXPECT_EQ(load.loaded->runtime_type, type);
    // The stand-in answers 0x00771200 plus the type only for exactly these arguments.
    EXPECT_EQ(create_environment(*load.loaded, L"X:\\profile", nullptr, &handler),
              static_cast<HRESULT>(0x00771200 + type));
    EXPECT_EQ(load.loaded->create_environment(false, type, L"X:\\profile", nullptr, &handler),
              E_INVALIDARG);
    FreeLibrary(load.loaded->module);
  }
  EXPECT_TRUE(handler.answers.empty());
  EXPECT_EQ(handler.refs, 1);
}

// A scripted entry point: each try answers at once with `refused`, or, when that is a success,
// later (as the runtime does, from its message loop) with `answer`.
struct Try {
  HRESULT refused;
  HRESULT answer;
  bool with_environment;
};
struct ScriptedRuntime {
  std::vector<Try> tries;
  size_t calls = 0;
  std::vector<std::tuple<bool, int, std::wstring, IUnknown*>> arguments;
  // The handlers of the tries that were taken, with how each is to be answered.
  std::vector<std::pair<Microsoft::WRL::ComPtr<IUnknown>, Try>> to_answer;
};
ScriptedRuntime* g_runtime = nullptr;

HRESULT STDMETHODCALLTYPE scripted_entry(bool check_running_instance, int runtime_type,
                                         PCWSTR user_data_folder, IUnknown* options,
                                         IUnknown* handler) {
  ScriptedRuntime& r = *g_runtime;
  r.arguments.emplace_back(check_running_instance, runtime_type,
                           user_data_folder ? user_data_folder : L"(none)", options);
  if (r.calls >= r.tries.size()) return E_UNEXPECTED;
  const Try& t = r.tries[r.calls++];
  if (FAILED(t.refused)) return t.refused;
  r.to_answer.emplace_back(handler, t);
  return t.refused;
}

TEST(WebView2RuntimeCreate, AFailedCreationIsTriedOnceMore) {
  const HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);
  const HRESULT kGone = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  struct Case {
    const char* name;
    std::vector<Try> tries;
    HRESULT returned;
    size_t calls;
    // What the caller's handler hears: nothing, a success with the environment, or a failure.
    std::optional<HRESULT> heard;
  };
  const Case cases[] = {
      {"the first try works", {{S_OK, S_OK, true}}, S_OK, 1, S_OK},
      {"refused at once, then works", {{kBusy, S_OK, false}, {S_OK, S_OK, true}}, S_OK, 2, S_OK},
      {"answered with a failure, then works",
       {{S_OK, kBusy, false}, {S_OK, S_OK, true}},
       S_OK,
       2,
       S_OK},
      {"answered without an environment, then works",
       {{S_OK, S_OK, false}, {S_OK, S_OK, true}},
       S_OK,
       2,
       S_OK},
      {"refused twice: the caller hears the second refusal and no answer",
       {{kBusy, S_OK, false}, {kGone, S_OK, false}},
       kGone,
       2,
       std::nullopt},
      {"answered with failures twice: the handler hears the second",
       {{S_OK, kBusy, false}, {S_OK, kGone, false}},
       S_OK,
       2,
       kGone},
      {"answered with a failure, then refused: the handler hears the refusal",
       {{S_OK, kBusy, false}, {kGone, S_OK, false}},
       S_OK,
       2,
       kGone},
      {"never more than two tries",
       {{S_OK, kBusy, false}, {S_OK, kBusy, false}, {S_OK, S_OK, true}},
       S_OK,
       2,
       kBusy},
  };
  int environment = 0;  // stands for the runtime's environment; only its address is passed on
  auto* const created = reinterpret_cast<webview2::ICoreWebView2Environment*>(&environment);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRuntime runtime;
    runtime.tries = c.tries;
    g_runtime = &runtime;
    RecordingHandler handler;
    RecordingHandler options;  // any object: it is only handed on
    const LoadedRuntime loaded{nullptr, &scripted_entry, 1};
    EXPECT_EQ(create_environment(loaded, L"X:\\profile", &options, &handler), c.returned);
    // The runtime answers from its loop, after the call returned; an answer may start a try.
    for (size_t i = 0; i < runtime.to_answer.size(); ++i) {
      const Try t = runtime.to_answer[i].second;
      Microsoft::WRL::ComPtr<webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>
          answer_to;
      ASSERT_HRESULT_SUCCEEDED(runtime.to_answer[i].first->QueryInterface(
          webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::kIid,
          reinterpret_cast<void**>(answer_to.GetAddressOf())));
      answer_to->Invoke(t.answer, t.with_environment ? created : nullptr);
    }
    EXPECT_EQ(runtime.calls, c.calls);
    for (const auto& [check_running, type, folder, passed_options] : runtime.arguments) {
      EXPECT_TRUE(check_running);
      EXPECT_EQ(type, 1);
      EXPECT_EQ(folder, L"X:\\profile");
      EXPECT_EQ(passed_options, static_cast<IUnknown*>(&options));
    }
    if (!c.heard) {
      EXPECT_TRUE(handler.answers.empty());
    } else {
      ASSERT_EQ(handler.answers.size(), 1u);
      EXPECT_EQ(handler.answers[0].first, *c.heard);
      EXPECT_EQ(handler.answers[0].second, SUCCEEDED(*c.heard) ? created : nullptr);
    }
    runtime.to_answer.clear();
    g_runtime = nullptr;
    // Every reference the tries took is given back once the runtime lets go of them.
    EXPECT_EQ(handler.refs, 1);
    EXPECT_EQ(options.refs, 1);
  }
}

TEST(WebView2RuntimeCreate, AHandlerOfAnotherKindIsRefused) {
  ScriptedRuntime runtime;
  runtime.tries = {{S_OK, S_OK, true}};
  g_runtime = &runtime;
  const LoadedRuntime loaded{nullptr, &scripted_entry, 0};
  Microsoft::WRL::ComPtr<IUnknown> stranger;
  ASSERT_HRESULT_SUCCEEDED(
      CreateStreamOnHGlobal(nullptr, TRUE, reinterpret_cast<IStream**>(stranger.GetAddressOf())));
  EXPECT_EQ(create_environment(loaded, nullptr, nullptr, stranger.Get()), E_NOINTERFACE);
  EXPECT_EQ(create_environment(loaded, nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(create_environment(LoadedRuntime{}, nullptr, nullptr, stranger.Get()), E_NOTIMPL);
  EXPECT_EQ(runtime.calls, 0u);
  g_runtime = nullptr;
}

TEST(WebView2RuntimeMissing, TheMessageNamesTheRuntimeAndItsDownloadPage) {
  const std::wstring text = runtime_missing_text(L"TALVEN");
  EXPECT_NE(text.find(L"Microsoft Edge WebView2 Runtime"), std::wstring::npos);
  EXPECT_NE(text.find(L"not installed"), std::wstring::npos);
  EXPECT_NE(text.find(L"https://developer.microsoft.com/microsoft-edge/webview2/"),
            std::wstring::npos);
  EXPECT_EQ(text.rfind(L"TALVEN", 0), 0u);
}

}  // namespace
}  // namespace talven::windows
