#include "platform/windows/wasapi_recorders.h"

// windows.h first, and initguid.h before the others, so that the interface ids they declare are
// defined in this file instead of needing a library.
// clang-format off
#include <windows.h>
#include <initguid.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <tlhelp32.h>
#include <wrl/client.h>
// clang-format on

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/windows/com.h"
#include "platform/windows/wide.h"

namespace talven::windows {

namespace {

using Microsoft::WRL::ComPtr;

constexpr DWORD kImagePathUnits = 1024;
// Longer names are no names the call rule knows.
constexpr std::size_t kMaxText = 1024;
constexpr int kMaxDepth = 64;
constexpr std::wstring_view kWebView2 = L"msedgewebview2.exe";
constexpr const wchar_t* kConsentStore =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
    L"microphone";

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using OwnedKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

std::string bounded_utf8(std::wstring_view text) { return to_utf8(text.substr(0, kMaxText)); }

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring file_part(std::wstring_view path, wchar_t separator) {
  const auto cut = path.find_last_of(separator);
  return std::wstring(cut == std::wstring_view::npos ? path : path.substr(cut + 1));
}

ProcessTable process_table() {
  ProcessTable table;
  const OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE || !snapshot) return table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    entry.szExeFile[MAX_PATH - 1] = L'\0';
    table[entry.th32ProcessID] = {entry.th32ParentProcessID, bounded_utf8(entry.szExeFile)};
  }
  return table;
}

struct ProcessFacts {
  std::wstring image_path;
  std::string package_family;
};

// The image path and package family of a process; empty what cannot be read.
ProcessFacts facts_of(std::uint32_t pid) {
  ProcessFacts facts;
  const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return facts;
  std::wstring path(kImagePathUnits, L'\0');
  DWORD size = kImagePathUnits;
  if (QueryFullProcessImageNameW(process.get(), 0, path.data(), &size) != 0) {
    path.resize(std::min<DWORD>(size, kImagePathUnits));
    facts.image_path = path;
  }
  // Windows 8 and later; looked up so that the program still starts where it is missing.
  using PackageFamilyName = LONG(WINAPI*)(HANDLE, UINT32*, PWSTR);
  static const auto get_family = reinterpret_cast<PackageFamilyName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetPackageFamilyName")));
  if (get_family != nullptr) {
    UINT32 length = 0;
    if (get_family(process.get(), &length, nullptr) == ERROR_INSUFFICIENT_BUFFER && length > 0 &&
        length < 1024) {
      std::wstring family(length, L'\0');
      if (get_family(process.get(), &length, family.data()) == ERROR_SUCCESS) {
        family.resize(std::min<std::size_t>(family.size(), length > 0 ? length - 1 : 0));
        facts.package_family = bounded_utf8(family);
      }
    }
  }
  return facts;
}

std::optional<std::uint64_t> qword_value(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  std::uint64_t value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_QWORD || size != sizeof(value))
    return std::nullopt;
  return value;
}

// The names of the subkeys of `key`, each at most the registry's 255 units.
std::vector<std::wstring> subkeys(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD index = 0;; ++index) {
    std::wstring name(256, L'\0');
    DWORD length = static_cast<DWORD>(name.size());
    const LONG result =
        RegEnumKeyExW(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS) {
      if (index > 4096) break;
      continue;
    }
    name.resize(length);
    names.push_back(std::move(name));
  }
  return names;
}

struct ConsentEntry {
  std::wstring key_name;
  bool packaged = false;
  Recorder recorder;
};

void add_consent_entries(HKEY parent, bool packaged, const std::wstring& own_path,
                         std::vector<ConsentEntry>& out) {
  for (const std::wstring& name : subkeys(parent)) {
    if (packaged && name == L"NonPackaged") continue;
    HKEY raw = nullptr;
    if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) continue;
    const OwnedKey entry(raw);
    if (auto r = consent_recorder(name, packaged, qword_value(raw, L"LastUsedTimeStart"),
                                  qword_value(raw, L"LastUsedTimeStop"), own_path))
      out.push_back({name, packaged, std::move(*r)});
  }
}

std::vector<ConsentEntry> consent_store_entries(const std::wstring& own_path) {
  std::vector<ConsentEntry> out;
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kConsentStore, 0, KEY_READ, &raw) != ERROR_SUCCESS)
    return out;
  const OwnedKey store(raw);
  add_consent_entries(raw, true, own_path, out);
  HKEY desktop = nullptr;
  if (RegOpenKeyExW(raw, L"NonPackaged", 0, KEY_READ, &desktop) == ERROR_SUCCESS) {
    const OwnedKey owned(desktop);
    add_consent_entries(desktop, false, own_path, out);
  }
  return out;
}

// The process ids of the active capture sessions of every active capture endpoint, and whether
// there is such an endpoint at all; none when the audio service cannot be asked.
std::optional<std::pair<bool, std::set<std::uint32_t>>> capture_sessions() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                              IID_PPV_ARGS(&enumerator))))
    return std::nullopt;
  ComPtr<IMMDeviceCollection> devices;
  if (FAILED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &devices)))
    return std::nullopt;
  UINT count = 0;
  if (FAILED(devices->GetCount(&count))) return std::nullopt;
  std::set<std::uint32_t> pids;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    ComPtr<IAudioSessionManager2> manager;
    ComPtr<IAudioSessionEnumerator> sessions;
    if (FAILED(devices->Item(i, &device)) ||
        FAILED(device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(manager.GetAddressOf()))) ||
        FAILED(manager->GetSessionEnumerator(&sessions)))
      continue;
    int session_count = 0;
    if (FAILED(sessions->GetCount(&session_count))) continue;
    for (int s = 0; s < session_count; ++s) {
      ComPtr<IAudioSessionControl> control;
      ComPtr<IAudioSessionControl2> control2;
      AudioSessionState state = AudioSessionStateInactive;
      DWORD pid = 0;
      if (FAILED(sessions->GetSession(s, &control)) || FAILED(control.As(&control2)) ||
          FAILED(control2->GetState(&state)) || state != AudioSessionStateActive)
        continue;
      // The system sounds session and sessions of several processes name none.
      if (control2->IsSystemSoundsSession() == S_OK) continue;
      if (FAILED(control2->GetProcessId(&pid)) || pid == 0) continue;
      pids.insert(pid);
    }
  }
  return std::make_pair(count > 0, std::move(pids));
}

// The running processes an in-use consent entry may name: for desktop entries only those whose
// image has the file name of one (the snapshot's names are cheap, paths and families are not),
// for packaged entries every process.
std::vector<RunningProcess> running_candidates(const std::vector<ConsentEntry>& entries,
                                               const ProcessTable& table) {
  bool any_packaged = false;
  std::set<std::wstring> names;
  for (const ConsentEntry& e : entries) {
    if (e.packaged)
      any_packaged = true;
    else
      names.insert(lower(file_part(e.key_name, L'#')));
  }
  std::vector<RunningProcess> running;
  for (const auto& [pid, entry] : table) {
    if (!any_packaged && !names.contains(lower(to_wide(entry.executable)))) continue;
    ProcessFacts facts = facts_of(pid);
    running.push_back({entry.executable, std::move(facts.image_path), facts.package_family});
  }
  return running;
}

std::wstring own_image_path() {
  std::wstring path(kImagePathUnits, L'\0');
  const DWORD got = GetModuleFileNameW(nullptr, path.data(), kImagePathUnits);
  path.resize(got < kImagePathUnits ? got : 0);
  return path;
}

}  // namespace

std::uint64_t process_created(std::uint32_t pid) {
  if (pid == 0) return 0;
  const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(process.get(), &created, &exited, &kernel, &user) == 0) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool descends_from(std::uint32_t pid, std::uint32_t ancestor, const ProcessTable& table) {
  if (pid == 0 || ancestor == 0) return false;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (pid == ancestor) return true;
    const auto it = table.find(pid);
    if (it == table.end() || it->second.parent == pid || it->second.parent == 0) return false;
    pid = it->second.parent;
  }
  return false;
}

std::string host_of(std::uint32_t pid, const ProcessTable& table) {
  const auto is_webview = [](const std::string& exe) { return lower(to_wide(exe)) == kWebView2; };
  auto it = table.find(pid);
  if (it == table.end() || !is_webview(it->second.executable)) return {};
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const std::uint32_t parent = it->second.parent;
    if (parent == 0 || parent == it->first) return {};
    it = table.find(parent);
    if (it == table.end()) return {};
    if (!is_webview(it->second.executable)) return it->second.executable;
  }
  return {};
}

std::uint32_t tree_root_of(std::uint32_t pid, const ProcessTable& table) {
  const auto is_webview = [](const std::string& exe) { return lower(to_wide(exe)) == kWebView2; };
  std::uint32_t start = pid;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const auto it = table.find(start);
    if (it == table.end() || !is_webview(it->second.executable)) break;
    const std::uint32_t parent = it->second.parent;
    if (parent == 0 || parent == start || table.count(parent) == 0) return pid;
    start = parent;
  }
  return process_tree_root(start, [&](std::uint32_t p) -> std::optional<talven::ProcessFacts> {
    const auto it = table.find(p);
    if (it == table.end()) return std::nullopt;
    return talven::ProcessFacts{it->second.parent, bounded_utf8(lower(to_wide(it->second.executable)))};
  });
}

std::optional<Recorder> consent_recorder(const std::wstring& key_name, bool packaged,
                                         std::optional<std::uint64_t> start,
                                         std::optional<std::uint64_t> stop,
                                         const std::wstring& own_path) {
  // In use now: it started, and has not stopped since (Windows writes 0 as the stop time).
  if (!start || *start == 0 || !stop || *stop != 0 || key_name.empty()) return std::nullopt;
  Recorder r;
  if (packaged) {
    r.app_id = bounded_utf8(key_name);
    return r;
  }
  r.executable = bounded_utf8(file_part(key_name, L'#'));
  if (r.executable.empty()) return std::nullopt;
  std::wstring own = own_path;
  std::replace(own.begin(), own.end(), L'\\', L'#');
  r.own = !own.empty() && lower(own) == lower(key_name);
  return r;
}

bool consent_entry_running(const std::wstring& key_name, bool packaged,
                           const std::vector<RunningProcess>& running) {
  if (key_name.empty()) return false;
  const std::wstring key = lower(key_name);
  const std::wstring name = lower(file_part(key_name, L'#'));
  for (const RunningProcess& p : running) {
    if (packaged) {
      if (!p.package_family.empty() && lower(to_wide(p.package_family)) == key) return true;
      continue;
    }
    if (p.image_path.empty()) {
      if (!p.executable.empty() && lower(to_wide(p.executable)) == name) return true;
      continue;
    }
    std::wstring path = lower(p.image_path);
    std::replace(path.begin(), path.end(), L'\\', L'#');
    if (path == key) return true;
  }
  return false;
}

WasapiRecorders::WasapiRecorders(std::uint32_t own_pid, std::chrono::milliseconds watch_interval)
    : own_pid_(own_pid), watch_interval_(watch_interval) {}

std::optional<RecordingState> WasapiRecorders::recording() {
  const ComScope com;
  if (FAILED(com.result())) return std::nullopt;
  const auto sessions = capture_sessions();
  if (!sessions) return std::nullopt;
  RecordingState state;
  state.input_devices = sessions->first;
  const ProcessTable table = process_table();
  for (const std::uint32_t pid : sessions->second) {
    Recorder r;
    r.pid = pid;
    const ProcessFacts facts = facts_of(pid);
    r.executable = bounded_utf8(file_part(facts.image_path, L'\\'));
    if (r.executable.empty())
      if (const auto it = table.find(pid); it != table.end()) r.executable = it->second.executable;
    r.app_id = facts.package_family;
    r.host_executable = host_of(pid, table);
    r.own = descends_from(pid, own_pid_, table);
    if (!r.own) {
      r.tree_root = tree_root_of(pid, table);
      r.tree_root_start = process_created(r.tree_root);
    }
    state.recorders.push_back(std::move(r));
  }
  std::vector<ConsentEntry> entries = consent_store_entries(own_image_path());
  if (entries.empty()) return state;
  const std::vector<RunningProcess> running = running_candidates(entries, table);
  for (ConsentEntry& e : entries)
    if (consent_entry_running(e.key_name, e.packaged, running))
      state.recorders.push_back(std::move(e.recorder));
  return state;
}

namespace {
class PollingWatch final : public RecorderWatch {
 public:
  PollingWatch(WasapiRecorders& recorders, std::chrono::milliseconds interval,
               std::function<void()> changed)
      : thread_([&recorders, interval, changed = std::move(changed), this](std::stop_token stop) {
          std::optional<RecordingState> last = recorders.recording();
          while (true) {
            {
              std::unique_lock lock(mutex_);
              if (cv_.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested())
                return;
            }
            std::optional<RecordingState> now = recorders.recording();
            if (now != last && changed) changed();
            last = std::move(now);
          }
        }) {}

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};
}  // namespace

std::unique_ptr<RecorderWatch> WasapiRecorders::watch(std::function<void()> changed) {
  try {
    return std::make_unique<PollingWatch>(*this, watch_interval_, std::move(changed));
  } catch (const std::system_error&) {
    return nullptr;  // no thread: the detector's own poll still runs
  }
}

}  // namespace talven::windows
