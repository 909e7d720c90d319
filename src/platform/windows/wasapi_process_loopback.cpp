/*
 * Captures what a process and its descendants play, through an audio client activated
 * asynchronously for a process id rather than opened on an endpoint. program_sound checks which
 * roots run and whether activation works for each, and lists one stream per root;
 * open_program_loopback turns a listed stream id back into its root and opens it. An open stream
 * has a worker thread that activates, starts, reads and stops the client, while the opener waits
 * only for the outcome of the start. On its way to the owner the data is checked for silence,
 * which is weighed against the session meters of the same process tree.
 */
#include "platform/windows/wasapi_process_loopback.h"

// clang-format off
#include <windows.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <tlhelp32.h>
#include <wrl/client.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/silent_capture.h"
#include "platform/windows/com.h"
#include "platform/windows/wasapi_audio.h"
#include "platform/windows/wasapi_packets.h"
#include "platform/windows/wasapi_recorders.h"

namespace talven::windows {

using Microsoft::WRL::ComPtr;

namespace {

// Declared by audioclientactivationparams.h of Microsoft's SDK (Windows 10 build 19041), which
// Debian 12's mingw-w64 does not have; the layout and values are the SDK's.
constexpr const wchar_t* kProcessLoopbackDevice = L"VAD\\Process_Loopback";
enum ActivationType : int { kActivationDefault = 0, kActivationProcessLoopback = 1 };
enum LoopbackMode : int { kIncludeTargetTree = 0, kExcludeTargetTree = 1 };
struct ProcessLoopbackParams {
  DWORD target_process_id;
  LoopbackMode mode;
};
struct ActivationParams {
  ActivationType type;
  ProcessLoopbackParams process_loopback;
};
// The service reads these bytes as a raw blob, so the size has to be exact: a 4-byte type, a
// 4-byte process id and a 4-byte mode. Both enums are fixed to int for that reason.
static_assert(sizeof(ActivationParams) == 12);

// IAudioMeterInformation, which Debian 12's mingw-w64 names but does not declare: the layout and
// identifier of Microsoft's endpointvolume.h.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct MeterInformation : public IUnknown {
  // Calls go through the system's own vtable, so these four functions must keep this order and
  // these signatures, directly after those of IUnknown.
  virtual HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32 count, float* peaks) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* mask) = 0;
};
#pragma GCC diagnostic pop
// The struct has no uuid attached to it, so tree_peak passes this identifier to QueryInterface by
// hand instead of using ComPtr::As.
constexpr GUID kIidMeterInformation = {
    0xC02216F6, 0x8C67, 0x4B5B, {0x9D, 0x00, 0xD0, 0x08, 0xE7, 0x3E, 0x00, 0x64}};

using ActivateAsync = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*,
                                       IActivateAudioInterfaceCompletionHandler*,
                                       IActivateAudioInterfaceAsyncOperation**);

// Looked up at run time: mmdevapi.dll of Windows 7 has no such function, and the program must
// still start there.
ActivateAsync activate_function() {
  // The lookup runs once, on the first call, and a null result is kept as well. The module is
  // never freed, so the pointer stays valid for the life of the process.
  static const ActivateAsync function = [] {
    // The flag limits the search to the system directory, so a DLL of the same name beside the
    // program is not picked up.
    HMODULE module = LoadLibraryExW(L"mmdevapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return static_cast<ActivateAsync>(nullptr);
    return reinterpret_cast<ActivateAsync>(
        reinterpret_cast<void*>(GetProcAddress(module, "ActivateAudioInterfaceAsync")));
  }();
  return function;
}

// The real build number: GetVersionEx answers what the program's manifest claims.
DWORD windows_build() {
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return 0;
  const auto get = reinterpret_cast<RtlGetVersion>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (get == nullptr) return 0;
  OSVERSIONINFOW info{};
  // The structure's size must be filled in before the call, since the system tells by it which
  // layout the caller has.
  info.dwOSVersionInfoSize = sizeof(info);
  if (get(&info) != 0) return 0;
  return info.dwBuildNumber;
}

// The completion of the asynchronous activation. Agile: the audio service calls it on a thread
// of its own, whatever apartment asked.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ActivationDone final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
 public:
  // Manual reset, so a completion that arrives before wait() is called is still seen by it.
  ActivationDone() : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Both bases derive from IUnknown, so a plain cast to it would be ambiguous. Answering through
    // the handler base each time also gives the object one IUnknown identity, as COM requires.
    if (IsEqualIID(iid, IID_IUnknown) ||
        IsEqualIID(iid, __uuidof(IActivateAudioInterfaceCompletionHandler))) {
      *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
    } else if (IsEqualIID(iid, __uuidof(IAgileObject))) {
      *out = static_cast<IAgileObject*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
  }
  // The count decides the lifetime, not the scope in activate(): if the wait there times out while
  // the system still holds a reference, the object and its event live on, and a late
  // ActivateCompleted still finds them.
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
    SetEvent(done_);
    return S_OK;
  }
  // Whether the activation completed within `limit_ms`.
  bool wait(DWORD limit_ms) const {
    // Without an event this returns false at once, which activate() reports as a timeout.
    return done_ != nullptr && WaitForSingleObject(done_, limit_ms) == WAIT_OBJECT_0;
  }

 private:
  ~ActivationDone() {
    if (done_ != nullptr) CloseHandle(done_);
  }
  HANDLE done_;
  // Starts at 1 for the creator, whose reference is taken over by adopt() in activate().
  LONG refs_ = 1;
};
#pragma GCC diagnostic pop

constexpr DWORD kActivationLimit_ms = 5000;
// REFERENCE_TIME counts units of 100 ns, 10,000 to the millisecond, so this is 2,000,000 units or
// 200 ms.
constexpr REFERENCE_TIME kBuffer_hns = 200 * 10'000;

// A process-loopback audio client for the tree of `root`, activated and waited for.
HRESULT activate(std::uint32_t root, ComPtr<IAudioClient>& client) {
  const ActivateAsync activate_async = activate_function();
  if (activate_async == nullptr) return E_NOTIMPL;
  ActivationParams params{kActivationProcessLoopback, {root, kIncludeTargetTree}};
  PROPVARIANT variant;
  PropVariantInit(&variant);
  // The variant only borrows params from the stack. It must not be given to PropVariantClear,
  // which would try to free the blob's memory.
  variant.vt = VT_BLOB;
  variant.blob.cbSize = sizeof(params);
  variant.blob.pBlobData = reinterpret_cast<BYTE*>(&params);
  ComPtr<ActivationDone> done = adopt(new ActivationDone());
  ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
  HRESULT result = activate_async(kProcessLoopbackDevice, __uuidof(IAudioClient), &variant,
                                  done.Get(), operation.GetAddressOf());
  if (FAILED(result)) return result;
  if (!done->wait(kActivationLimit_ms)) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  // There are two results to check: whether the outcome could be fetched, and the outcome of the
  // activation itself. The second starts as a failure, so it cannot pass for success unless it was
  // written.
  HRESULT activated = E_FAIL;
  ComPtr<IUnknown> unknown;
  result = operation->GetActivateResult(&activated, unknown.GetAddressOf());
  if (FAILED(result)) return result;
  if (FAILED(activated)) return activated;
  if (!unknown) return E_NOINTERFACE;
  return unknown.As(&client);
}

// Derives the sizes from kProcessLoopbackFormat: 2 channels of 32 bits make a block of 8 bytes,
// and 48000 blocks a second make 384000 bytes a second. The tag and the 32 bits are fixed here, so
// they must be changed together with that format's sample type.
WAVEFORMATEX capture_format() {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  format.nChannels = static_cast<WORD>(kProcessLoopbackFormat.channels);
  format.nSamplesPerSec = kProcessLoopbackFormat.sample_rate;
  format.wBitsPerSample = 32;
  format.nBlockAlign = static_cast<WORD>(format.nChannels * format.wBitsPerSample / 8);
  format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
  return format;
}

// Always eight digits, so E_NOTIMPL reads 0x80004001. try_process_loopback searches the error text
// for this exact spelling.
std::string hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// Maps each process id to its parent's, as descends_from needs it. The table is empty when no
// snapshot could be taken.
ProcessTable snapshot_table() {
  ProcessTable table;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return table;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    table[entry.th32ProcessID] = {entry.th32ParentProcessID, {}};
  CloseHandle(snapshot);
  return table;
}

// Whether the process `pid` created at `created` (0: not known) runs; one of that pid created
// at another time is another process, the one meant having ended.
bool running(std::uint32_t pid, std::uint64_t created) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  DWORD code = 0;
  // A process that has ended can still be opened while someone holds a handle to it, so opening
  // alone does not prove that it runs.
  bool alive = GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
  if (alive && created != 0) {
    FILETIME start{}, exited{}, kernel{}, user{};
    // The creation time comes in two 32-bit halves, joined here into the 64-bit value that
    // root_starts is compared by. Failing to read it counts as not running.
    alive = GetProcessTimes(process, &start, &exited, &kernel, &user) != 0 &&
            ((static_cast<std::uint64_t>(start.dwHighDateTime) << 32) | start.dwLowDateTime) ==
                created;
  }
  CloseHandle(process);
  return alive;
}

// The loudest peak, now, of the audio sessions on the default output whose process lies in the
// tree of `root`; none when no such session's meter could be read.
std::optional<float> tree_peak(std::uint32_t root) {
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                              IID_PPV_ARGS(enumerator.GetAddressOf()))))
    return std::nullopt;
  ComPtr<IMMDevice> device;
  // Only sessions on the default output for the console role are looked at; a program playing on
  // another device yields no peak here.
  if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.GetAddressOf())))
    return std::nullopt;
  ComPtr<IAudioSessionManager2> manager;
  if (FAILED(device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(manager.GetAddressOf()))))
    return std::nullopt;
  ComPtr<IAudioSessionEnumerator> sessions;
  if (FAILED(manager->GetSessionEnumerator(sessions.GetAddressOf()))) return std::nullopt;
  int count = 0;
  if (FAILED(sessions->GetCount(&count))) return std::nullopt;
  // Taken once for all the sessions, so each is judged against the same process tree.
  const ProcessTable table = snapshot_table();
  std::optional<float> peak;
  // A session that cannot be queried is skipped and does not spoil the others.
  for (int i = 0; i < count; ++i) {
    ComPtr<IAudioSessionControl> control;
    if (FAILED(sessions->GetSession(i, control.GetAddressOf()))) continue;
    ComPtr<IAudioSessionControl2> control2;
    if (FAILED(control.As(&control2))) continue;
    DWORD pid = 0;
    if (FAILED(control2->GetProcessId(&pid)) || !descends_from(pid, root, table)) continue;
    ComPtr<MeterInformation> meter;
    if (FAILED(control->QueryInterface(kIidMeterInformation,
                                       reinterpret_cast<void**>(meter.GetAddressOf()))))
      continue;
    float value = 0.0F;
    // A meter that reads 0 still gives a value, which keeps "silent" apart from "could not be
    // read". With readings of 0.1 and 0.4 the result is 0.4.
    if (SUCCEEDED(meter->GetPeakValue(&value))) peak = std::max(peak.value_or(0.0F), value);
  }
  return peak;
}

// One capture with its worker. open() is to be called once; after that the worker alone uses the
// client and the silence state, so neither needs a lock. The destructor joins the worker, so the
// stream must not be destroyed from inside one of its own handlers.
class ProcessLoopbackStream final : public LoopbackStream {
 public:
  ProcessLoopbackStream(std::uint32_t root, LoopbackHandlers handlers)
      : root_(root), handlers_(std::move(handlers)) {}
  ~ProcessLoopbackStream() override {
    if (worker_.joinable()) {
      // The order matters: the worker waits on both events and uses this object's members, so it
      // has to be gone before the handles are closed.
      SetEvent(stop_);
      worker_.join();
    }
    // A stream whose open failed has no worker but may hold either event.
    if (stop_ != nullptr) CloseHandle(stop_);
    if (packet_ != nullptr) CloseHandle(packet_);
  }
  ProcessLoopbackStream(const ProcessLoopbackStream&) = delete;
  ProcessLoopbackStream& operator=(const ProcessLoopbackStream&) = delete;

  std::optional<AudioError> open() {
    // Stop is manual-reset, so once set it stays signalled for every later wait. The packet event
    // resets itself, so one signal wakes the reader once.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    packet_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stop_ == nullptr || packet_ == nullptr) return audio_error_of(E_OUTOFMEMORY, true);
    std::promise<std::optional<AudioError>> opened;
    auto result = opened.get_future();
    // The worker makes the client itself, and the promise carries the outcome of its start back.
    // open() blocks on it, so the caller learns of a failure directly and not through on_error.
    worker_ = std::thread([this, promise = std::move(opened)]() mutable { run(promise); });
    auto failure = result.get();
    // The worker is already returning then; joining it here leaves the destructor no worker to
    // stop.
    if (failure) worker_.join();
    return failure;
  }

 private:
  void run(std::promise<std::optional<AudioError>>& opened) {
    // Declared first so that it is destroyed last: the client and the capture must be released
    // before the thread leaves its apartment.
    ComScope com;
    ComPtr<IAudioClient> client;
    ComPtr<IAudioCaptureClient> capture;
    if (auto failure = start(com, client, capture)) {
      opened.set_value(std::move(failure));
      return;
    }
    // Must come before the pump, which returns only on stop or failure; otherwise open() would
    // block for the whole capture. As a result, handlers can already run before open() has
    // returned.
    opened.set_value(std::nullopt);
    pump_packets(*capture.Get(), stop_, packet_, kProcessLoopbackFormat.format,
                 kProcessLoopbackFormat.channels, watched_handlers());
    client->Stop();
  }

  // Takes the client from activation to running, and returns the first failure. The order is
  // WASAPI's: Initialize comes before the other calls, and a client initialized for event
  // callbacks refuses to start until it has its event handle.
  std::optional<AudioError> start(const ComScope& com, ComPtr<IAudioClient>& client,
                                  ComPtr<IAudioCaptureClient>& capture) {
    if (FAILED(com.result())) return audio_error_of(com.result(), true);
    HRESULT result = activate(root_, client);
    if (FAILED(result)) return audio_error_of(result, true);
    // The format is ours to give: this client's GetMixFormat and IsFormatSupported answer
    // E_NOTIMPL, and GetDevicePeriod does not work. The service converts to it.
    WAVEFORMATEX format = capture_format();
    // The 0 is the period, which may only be set in exclusive mode.
    result = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM,
                                kBuffer_hns, 0, &format, nullptr);
    if (FAILED(result)) return audio_error_of(result, true);
    result = client->SetEventHandle(packet_);
    if (FAILED(result)) return audio_error_of(result, true);
    result = client->GetService(__uuidof(IAudioCaptureClient),
                                reinterpret_cast<void**>(capture.GetAddressOf()));
    if (FAILED(result)) return audio_error_of(result, true);
    result = client->Start();
    if (FAILED(result)) return audio_error_of(result, true);
    return std::nullopt;
  }

  // The owner's handlers, with the data looked at for a capture that stays silent while the
  // program plays (looked at every 250 ms on the worker, which owns the rule).
  LoopbackHandlers watched_handlers() {
    // Only on_data is replaced; the other handlers go to the pump as the owner gave them. The new
    // one captures this, which holds because the destructor joins the worker first.
    LoopbackHandlers watched = handlers_;
    watched.on_data = [this](const Samples& samples) {
      // After the SilentCapture error no more data may reach the owner, although the pump runs on
      // until the stream is destroyed.
      if (given_up_) return;
      if (const auto* f = std::get_if<std::span<const float>>(&samples))
        for (float v : *f)
          if (v != 0.0F) {
            sounded_ = true;
            break;
          }
      // The data goes out before the look, so the packet that brings the rule to its verdict is
      // still delivered ahead of the error.
      if (handlers_.on_data) handlers_.on_data(samples);
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch());
      // With a packet every 10 ms, about 25 pass between looks. Looks happen only as packets
      // arrive, so none is taken while the client delivers nothing.
      if (now - last_look_ < std::chrono::milliseconds(250)) return;
      last_look_ = now;
      // Reads the flag and clears it, so that the next interval is judged on its own packets.
      const bool sounded = std::exchange(sounded_, false);
      // The meters are read only when the interval was silent, because that means listing all
      // sessions and processes on the thread that also has to drain the packets.
      if (!rule_.observe(now, sounded, sounded ? std::nullopt : tree_peak(root_))) return;
      given_up_ = true;
      if (handlers_.on_error) handlers_.on_error(AudioError{AudioFailure::SilentCapture, {}});
    };
    return watched;
  }

  const std::uint32_t root_;
  LoopbackHandlers handlers_;
  HANDLE stop_ = nullptr;
  HANDLE packet_ = nullptr;
  std::thread worker_;
  SilentCaptureRule rule_;
  std::chrono::milliseconds last_look_{0};
  bool sounded_ = false;
  bool given_up_ = false;
};

}  // namespace

bool process_loopback_available() { return activate_function() != nullptr; }

std::optional<AudioError> try_process_loopback(std::uint32_t root) {
  ComScope com;
  if (FAILED(com.result())) return audio_error_of(com.result(), true);
  // Declared after the scope, so the trial client is released before the thread leaves the
  // apartment.
  ComPtr<IAudioClient> client;
  const HRESULT result = activate(root, client);
  if (FAILED(result)) {
    AudioError error = audio_error_of(result, true);
    // Adds the code only if the text does not hold it yet, so that it appears once whichever
    // failure audio_error_of chose.
    if (error.detail.find(hex(result)) == std::string::npos)
      error.detail += " (" + hex(result) + ")";
    // Process loopback came with Windows 10 build 19041; before it the activation only fails.
    if (const DWORD build = windows_build(); build < 19041)
      error.detail += "; this Windows is build " + std::to_string(build) + ", before 19041";
    return error;
  }
  return std::nullopt;
}

// No value means the program cannot be captured alone. A value with running false and no streams
// means that none of its roots runs at the moment.
std::optional<ProgramSound> WasapiAudioSystem::program_sound(const SoundProgram& program) {
  if (program.roots.empty() || !process_loopback_available()) return std::nullopt;
  ProgramSound sound;
  for (std::size_t i = 0; i < program.roots.size(); ++i) {
    const std::uint32_t root = program.roots[i];
    // The two lists run in parallel. A root without a start time gets 0, and running() then
    // accepts whichever process has that id.
    const std::uint64_t created = i < program.root_starts.size() ? program.root_starts[i] : 0;
    if (root == 0 || !running(root, created)) continue;
    sound.running = true;
    bool works = false;
    const auto key = std::make_pair(root, created);
    {
      // A success found here skips the block below. A known failure goes on into it, where the
      // entry keeps it from being tried or written out again.
      std::lock_guard lock(probe_mutex_);
      const auto it = probed_.find(key);
      if (it != probed_.end()) works = it->second;
    }
    if (!works) {
      // Tried once per process: activation either works for a tree or it does not.
      std::lock_guard lock(probe_mutex_);
      // Looked up again because another thread may have added the entry between the two locks. The
      // lock is held through the trial, so two callers never probe the same process at once.
      if (!probed_.count(key)) {
        const auto failure = try_process_loopback(root);
        if (failure) {
          const std::string line =
              "process loopback of " + std::to_string(root) + ": " + failure->detail + "\n";
          std::fwrite(line.data(), 1, line.size(), stderr);
        }
        probed_[key] = !failure;
      }
      works = probed_[key];
    }
    // One tree whose sound cannot be had alone: every device, rather than part of the call.
    if (!works) return std::nullopt;
    // open_program_loopback parses the root back out of this id, so both must use the same form,
    // for example "process:4321".
    sound.streams.push_back({"process:" + std::to_string(root),
                             program.name + " (process " + std::to_string(root) + ")",
                             kProcessLoopbackFormat});
  }
  return sound;
}

AudioSystem::OpenResult WasapiAudioSystem::open_program_loopback(const SoundProgram& program,
                                                                 const std::string& stream_id,
                                                                 const StreamFormat& format,
                                                                 LoopbackHandlers handlers) {
  constexpr std::string_view kPrefix = "process:";
  std::uint32_t root = 0;
  const std::string_view id(stream_id);
  if (!id.starts_with(kPrefix)) return AudioError{AudioFailure::StreamDeviceGone, {}};
  const std::string_view number = id.substr(kPrefix.size());
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), root);
  // The whole rest of the id must be a number that fits 32 bits: "process:" alone, "process:12x"
  // and "process:4294967296" are all refused, and so is process 0.
  if (error != std::errc() || end != number.data() + number.size() || root == 0)
    return AudioError{AudioFailure::StreamDeviceGone, {}};
  if (format != kProcessLoopbackFormat) return AudioError{AudioFailure::ConfigNotSupported, {}};
  // Only a root of the program, and only while the process found then still runs: its pid may
  // be another's since.
  const auto it = std::find(program.roots.begin(), program.roots.end(), root);
  if (it == program.roots.end()) return AudioError{AudioFailure::StreamDeviceGone, {}};
  const auto i = static_cast<std::size_t>(it - program.roots.begin());
  if (!running(root, i < program.root_starts.size() ? program.root_starts[i] : 0))
    return AudioError{AudioFailure::StreamDeviceGone, {}};
  return open_process_loopback(root, std::move(handlers));
}

AudioSystem::OpenResult open_process_loopback(std::uint32_t root, LoopbackHandlers handlers) {
  auto stream = std::make_unique<ProcessLoopbackStream>(root, std::move(handlers));
  // On failure the stream is destroyed on return, which closes whichever events it had made.
  if (auto failure = stream->open()) return *failure;
  return std::unique_ptr<LoopbackStream>(std::move(stream));
}

}  // namespace talven::windows
