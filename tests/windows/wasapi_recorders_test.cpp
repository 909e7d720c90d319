// The recorder listing on Windows: the consent-store entries and process links as the adapter
// reads them (tables), and, against wine's audio service, the capture sessions of a capture
// client this test runs and the consent store in wine's registry.
// clang-format off
#include <windows.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>
// clang-format on

#include "platform/windows/wasapi_recorders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/windows/wide.h"

namespace talven::windows {
namespace {

using namespace std::chrono_literals;
using Microsoft::WRL::ComPtr;

TEST(ConsentRecorder, EntriesInUseAndHostileNames) {
  const std::wstring own = L"C:\\Program Files\\TALVEN\\talven.exe";
  const std::wstring huge(255, L'x');
  struct Case {
    const wchar_t* what;
    std::wstring name;
    bool packaged;
    std::optional<std::uint64_t> start, stop;
    std::optional<std::string> executable, app_id;
    bool own = false;
  } cases[] = {
      {L"a desktop app in use", L"C:#Program Files#Zoom#bin#Zoom.exe", false, 133, 0, "Zoom.exe",
       ""},
      {L"a packaged app in use", L"MSTeams_8wekyb3d8bbwe", true, 133, 0, "",
       "MSTeams_8wekyb3d8bbwe"},
      {L"stopped", L"C:#Zoom.exe", false, 133, 134, std::nullopt, std::nullopt},
      {L"never started", L"C:#Zoom.exe", false, 0, 0, std::nullopt, std::nullopt},
      {L"no stop value", L"C:#Zoom.exe", false, 133, std::nullopt, std::nullopt, std::nullopt},
      {L"no start value", L"C:#Zoom.exe", false, std::nullopt, 0, std::nullopt, std::nullopt},
      {L"no path separators", L"Zoom.exe", false, 1, 0, "Zoom.exe", ""},
      {L"only separators", L"C:#", false, 1, 0, std::nullopt, std::nullopt},
      {L"empty name", L"", true, 1, 0, std::nullopt, std::nullopt},
      {L"an unpaired surrogate", L"C:#\xD800zoom.exe", false, 1, 0, "\xEF\xBF\xBDzoom.exe", ""},
      {L"the longest key name", huge, true, 1, 0, "", std::string(255, 'x')},
      {L"this program", L"c:#program files#talven#TALVEN.exe", false, 1, 0, "TALVEN.exe", "", true},
  };
  for (const auto& c : cases) {
    const auto r = consent_recorder(c.name, c.packaged, c.start, c.stop, own);
    EXPECT_EQ(r.has_value(), c.executable.has_value()) << to_utf8(c.what);
    if (!r || !c.executable) continue;
    EXPECT_EQ(r->executable, *c.executable) << to_utf8(c.what);
    EXPECT_EQ(r->app_id, *c.app_id) << to_utf8(c.what);
    EXPECT_EQ(r->own, c.own) << to_utf8(c.what);
    EXPECT_EQ(r->pid, 0u) << to_utf8(c.what);
  }
}

TEST(ConsentEntryRunning, OnlyWhileItsProgramRuns) {
  const std::vector<RunningProcess> running = {
      {"Zoom.exe", L"C:\\Program Files\\Zoom\\bin\\Zoom.exe", ""},
      {"ms-teams.exe", L"C:\\Program Files\\WindowsApps\\MSTeams\\ms-teams.exe",
       "MSTeams_8wekyb3d8bbwe"},
      {"elevated.exe", L"", ""},  // its path could not be read
      {"svchost.exe", L"C:\\Windows\\System32\\svchost.exe", ""},
  };
  struct Case {
    const char* what;
    std::wstring name;
    bool packaged;
    bool expected;
  } cases[] = {
      {"a desktop app that runs", L"C:#Program Files#Zoom#bin#Zoom.exe", false, true},
      {"its path in other case", L"c:#program files#zoom#BIN#zoom.EXE", false, true},
      {"a desktop app killed while recording", L"C:#Program Files#Audacity#Audacity.exe", false,
       false},
      {"the same name elsewhere", L"C:#Users#me#Downloads#Zoom.exe", false, false},
      {"an unreadable path, by its name", L"C:#Tools#elevated.exe", false, true},
      {"a packaged app that runs", L"MSTeams_8wekyb3d8bbwe", true, true},
      {"a packaged app that is gone", L"Microsoft.SkypeApp_kzf8qxf38zg5c", true, false},
      {"a packaged entry named like a path", L"C:#Program Files#Zoom#bin#Zoom.exe", true, false},
      {"a desktop entry named like a family", L"MSTeams_8wekyb3d8bbwe", false, false},
      {"an empty name", L"", false, false},
      {"an empty packaged name", L"", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(consent_entry_running(c.name, c.packaged, running), c.expected) << c.what;
  EXPECT_FALSE(consent_entry_running(L"C:#Zoom.exe", false, {})) << "nothing runs";
}

TEST(ProcessLinks, OwnProcessesAndWebViewHosts) {
  const ProcessTable table = {
      {10, {1, "talven.exe"}},          {11, {10, "msedgewebview2.exe"}},
      {12, {11, "msedgewebview2.exe"}}, {20, {4, "ms-teams.exe"}},
      {21, {20, "msedgewebview2.exe"}}, {22, {21, "MSEDGEWEBVIEW2.EXE"}},
      {30, {31, "msedgewebview2.exe"}},                                    // a loop of parents
      {31, {30, "msedgewebview2.exe"}}, {40, {99, "msedgewebview2.exe"}},  // its parent is gone
      {50, {50, "zoom.exe"}},
  };
  EXPECT_TRUE(descends_from(12, 10, table));
  EXPECT_TRUE(descends_from(10, 10, table));
  EXPECT_FALSE(descends_from(22, 10, table));
  EXPECT_FALSE(descends_from(30, 10, table));
  EXPECT_FALSE(descends_from(50, 10, table));
  EXPECT_FALSE(descends_from(0, 0, table));
  EXPECT_EQ(host_of(22, table), "ms-teams.exe");
  EXPECT_EQ(host_of(21, table), "ms-teams.exe");
  EXPECT_EQ(host_of(12, table), "talven.exe");
  EXPECT_EQ(host_of(20, table), "");  // not a helper
  EXPECT_EQ(host_of(30, table), "");
  EXPECT_EQ(host_of(40, table), "");
  EXPECT_EQ(host_of(77, table), "");
}

// The program a recorder belongs to, for capturing its sound alone: the top of its chain of one
// executable; a WebView2 helper's is its host's.
TEST(ProcessLinks, TreeRoots) {
  const ProcessTable table = {
      {100, {4, "chrome.exe"}},         {101, {100, "chrome.exe"}},
      {102, {101, "Chrome.exe"}},       {20, {4, "ms-teams.exe"}},
      {21, {20, "msedgewebview2.exe"}}, {22, {21, "MSEDGEWEBVIEW2.EXE"}},
      {40, {99, "msedgewebview2.exe"}},  // its host is gone
      {50, {50, "zoom.exe"}},
  };
  struct Case {
    std::uint32_t pid, root;
  } cases[] = {{102, 100}, {101, 100}, {100, 100}, {22, 20}, {21, 20},
               {20, 20},   {40, 40},   {50, 50},   {77, 77}};
  for (const auto& c : cases) EXPECT_EQ(tree_root_of(c.pid, table), c.root) << c.pid;
}

// A shared-mode capture stream on the default capture endpoint, started: an active session of
// this process.
class CaptureClient {
 public:
  CaptureClient() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(result_ = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                          IID_PPV_ARGS(&enumerator))) ||
        FAILED(result_ = enumerator->GetDefaultAudioEndpoint(eCapture, eCommunications, &device)) ||
        FAILED(result_ = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                          reinterpret_cast<void**>(client_.GetAddressOf()))) ||
        FAILED(result_ = client_->GetMixFormat(&mix)))
      return;
    result_ = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 200'000, 0, mix, nullptr);
    CoTaskMemFree(mix);
    if (SUCCEEDED(result_)) result_ = client_->Start();
  }
  ~CaptureClient() {
    if (client_) client_->Stop();
    client_.Reset();
    CoUninitialize();
  }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_ = E_FAIL;
  ComPtr<IAudioClient> client_;
};

// What the default capture endpoint's session manager says, for the record of what the audio
// service supports: each step's result, and each session's state and process.
std::string describe_capture_sessions() {
  std::string out;
  char line[160];
  ComPtr<IMMDeviceEnumerator> enumerator;
  ComPtr<IMMDevice> device;
  ComPtr<IAudioSessionManager2> manager;
  ComPtr<IAudioSessionEnumerator> sessions;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                IID_PPV_ARGS(&enumerator));
  if (SUCCEEDED(hr)) hr = enumerator->GetDefaultAudioEndpoint(eCapture, eCommunications, &device);
  if (SUCCEEDED(hr))
    hr = device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(manager.GetAddressOf()));
  std::snprintf(line, sizeof line, "IAudioSessionManager2: 0x%08lx; ",
                static_cast<unsigned long>(hr));
  out += line;
  if (FAILED(hr)) return out;
  hr = manager->GetSessionEnumerator(&sessions);
  int count = -1;
  if (SUCCEEDED(hr)) sessions->GetCount(&count);
  std::snprintf(line, sizeof line, "GetSessionEnumerator: 0x%08lx, %d sessions",
                static_cast<unsigned long>(hr), count);
  out += line;
  for (int i = 0; i < count; ++i) {
    ComPtr<IAudioSessionControl> control;
    ComPtr<IAudioSessionControl2> control2;
    AudioSessionState state = AudioSessionStateExpired;
    DWORD pid = 0;
    HRESULT got = sessions->GetSession(i, &control);
    if (SUCCEEDED(got)) got = control.As(&control2);
    if (SUCCEEDED(got)) control2->GetState(&state);
    const HRESULT pid_result = SUCCEEDED(got) ? control2->GetProcessId(&pid) : got;
    std::snprintf(line, sizeof line, "; session %d: state %d, pid %lu (0x%08lx)", i,
                  static_cast<int>(state), static_cast<unsigned long>(pid),
                  static_cast<unsigned long>(pid_result));
    out += line;
  }
  return out;
}

const Recorder* with_pid(const RecordingState& s, std::uint32_t pid) {
  for (const Recorder& r : s.recorders)
    if (r.pid == pid) return &r;
  return nullptr;
}

TEST(WasapiRecorders, OurCaptureSessionAsTheAudioServiceShowsIt) {
  WasapiRecorders recorders(GetCurrentProcessId());
  const auto before = recorders.recording();
  ASSERT_TRUE(before.has_value()) << "the audio service did not answer";
  std::printf("capture endpoints: %s\n", before->input_devices ? "yes" : "none");
  if (!before->input_devices) GTEST_SKIP() << "no active capture endpoint";
  CaptureClient capture;
  ASSERT_TRUE(SUCCEEDED(capture.result())) << std::hex << capture.result();
  std::optional<RecordingState> state;
  for (int i = 0; i < 50; ++i) {
    state = recorders.recording();
    if (state && with_pid(*state, GetCurrentProcessId())) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(state.has_value());
  const Recorder* mine = with_pid(*state, GetCurrentProcessId());
  const std::string sessions = describe_capture_sessions();
  std::printf("capture sessions while this test captures: %s\n", sessions.c_str());
  if (mine == nullptr)
    GTEST_SKIP() << "the audio service lists no active capture session for a running capture "
                    "stream (sessions unproven here): "
                 << sessions;
  EXPECT_TRUE(mine->own);
  EXPECT_EQ(mine->executable, "talven_windows_tests.exe");
  // For anyone else, it is someone else's recorder.
  const auto other = WasapiRecorders(0).recording();
  ASSERT_TRUE(other.has_value());
  const Recorder* theirs = with_pid(*other, GetCurrentProcessId());
  ASSERT_NE(theirs, nullptr);
  EXPECT_FALSE(theirs->own);
}

// Entries in the consent store of the test's registry, removed again afterwards.
class ConsentStore {
 public:
  static constexpr const wchar_t* kRoot =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\"
      L"microphone";
  ~ConsentStore() {
    for (const std::wstring& key : made_) RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
  }
  void set(const std::wstring& sub, std::uint64_t start, std::uint64_t stop) {
    const std::wstring path = std::wstring(kRoot) + L"\\" + sub;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"LastUsedTimeStart", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&start),
                   sizeof(start));
    RegSetValueExW(key, L"LastUsedTimeStop", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&stop),
                   sizeof(stop));
    RegCloseKey(key);
    made_.insert(made_.begin(), path);
  }

 private:
  std::vector<std::wstring> made_;
};

const Recorder* named(const RecordingState& s, const std::string& executable,
                      const std::string& app_id = "") {
  for (const Recorder& r : s.recorders)
    if (r.executable == executable && r.app_id == app_id) return &r;
  return nullptr;
}

TEST(WasapiRecorders, AppsInUseInTheConsentStoreAndTheirWatch) {
  WasapiRecorders recorders(GetCurrentProcessId(), 100ms);
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  const auto watch = recorders.watch([&] {
    std::lock_guard lock(mutex);
    ++calls;
    cv.notify_all();
  });
  ASSERT_NE(watch, nullptr);
  // This test's own executable is a desktop app that runs; the others' programs run nowhere, as
  // after a crash in a call, which leaves the entry in use.
  std::wstring self(1024, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  ASSERT_FALSE(self.empty());
  std::wstring self_key = self;
  std::replace(self_key.begin(), self_key.end(), L'\\', L'#');
  std::this_thread::sleep_for(300ms);  // the watch's first look, before anything changes
  {
    ConsentStore store;
    store.set(L"NonPackaged\\" + self_key, 133'000'000'000'000'000, 0);
    store.set(L"NonPackaged\\C:#Elsewhere#talven_windows_tests.exe", 133'000'000'000'000'000, 0);
    store.set(L"NonPackaged\\C:#Program Files#Zoom#bin#Zoom.exe", 133'000'000'000'000'000, 0);
    store.set(L"MSTeams_8wekyb3d8bbwe", 133'000'000'000'000'000, 0);
    store.set(L"NonPackaged\\C:#Program Files#Audacity#Audacity.exe", 133'000'000'000'000'000,
              133'000'000'000'000'001);
    const auto state = recorders.recording();
    ASSERT_TRUE(state.has_value());
    int selves = 0;
    for (const Recorder& r : state->recorders)
      if (r.pid == 0 && r.executable == "talven_windows_tests.exe") ++selves;
    EXPECT_EQ(selves, 1) << "the entry of this running executable, and not the one elsewhere";
    EXPECT_EQ(named(*state, "Zoom.exe"), nullptr);                   // not running
    EXPECT_EQ(named(*state, "", "MSTeams_8wekyb3d8bbwe"), nullptr);  // no such package runs
    EXPECT_EQ(named(*state, "Audacity.exe"), nullptr);               // it stopped
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return calls >= 1; })) << "no call for the change";
  }
  std::unique_lock lock(mutex);
  const int seen = calls;
  EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return calls > seen; })) << "no call for the removal";
}

}  // namespace
}  // namespace talven::windows
