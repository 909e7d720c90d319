#include "platform/windows/wasapi_audio.h"

// windows.h first, and initguid.h before the others, so that the interface ids and property keys
// they declare are defined in this file instead of needing a library.
// clang-format off
#include <windows.h>
#include <initguid.h>
#include <audioclient.h>
#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <wrl/client.h>
// clang-format on

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/windows/com.h"
#include "platform/windows/wasapi_events.h"
#include "platform/windows/wasapi_packets.h"
#include "platform/windows/wide.h"

namespace talven::windows {

using Microsoft::WRL::ComPtr;

namespace {

// What the system keeps for us between two reads. The worker drains it every 10 ms at the latest,
// so this only matters when the worker stalls; longer stalls lose sound rather than delay it.
constexpr REFERENCE_TIME kBuffer_hns = 200 * 10'000;
// The longest the worker waits for the system's packet signal before it looks anyway: Windows
// before version 10 never signals a loopback client, and looking when nothing is there is cheap.
constexpr DWORD kPoll_ms = 10;
// How long a device that delivered sound may stay without a packet before it counts as quiet.
// Windows hands a loopback client a packet every engine period (10 ms, often less) while anything
// renders on the device, and nothing at all once nothing does; five periods are no hiccup.
constexpr ULONGLONG kQuiet_ms = 50;
// The headers only declare these; defined here so no GUID library is needed.
constexpr GUID kSubtypePcm = {STATIC_KSDATAFORMAT_SUBTYPE_PCM};
constexpr GUID kSubtypeFloat = {STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT};

struct CoTaskMemDeleter {
  void operator()(void* memory) const { CoTaskMemFree(memory); }
};
template <class T>
using CoTaskMemPtr = std::unique_ptr<T, CoTaskMemDeleter>;

std::span<const std::byte> bytes_of(const WAVEFORMATEX* format) {
  return {reinterpret_cast<const std::byte*>(format), sizeof(WAVEFORMATEX) + format->cbSize};
}

std::variant<StreamFormat, AudioError> mix_format_of(IAudioClient* client,
                                                     CoTaskMemPtr<WAVEFORMATEX>* keep = nullptr) {
  WAVEFORMATEX* raw = nullptr;
  const HRESULT result = client->GetMixFormat(&raw);
  CoTaskMemPtr<WAVEFORMATEX> format(raw);
  if (FAILED(result)) return audio_error_of(result, false);
  if (format == nullptr) return AudioError{AudioFailure::StreamTypeNotSupported, {}};
  auto config = stream_format_of(bytes_of(format.get()));
  if (keep != nullptr) *keep = std::move(format);
  return config;
}

HRESULT make_enumerator(ComPtr<IMMDeviceEnumerator>& enumerator) {
  return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                          IID_PPV_ARGS(enumerator.GetAddressOf()));
}

std::optional<std::string> id_of(IMMDevice* device) {
  wchar_t* raw = nullptr;
  const HRESULT result = device->GetId(&raw);
  CoTaskMemPtr<wchar_t> id(raw);
  if (FAILED(result) || id == nullptr) return std::nullopt;
  return to_utf8(id.get());
}

std::optional<std::string> friendly_name_of(IMMDevice* device) {
  ComPtr<IPropertyStore> properties;
  if (FAILED(device->OpenPropertyStore(STGM_READ, properties.GetAddressOf()))) return std::nullopt;
  PROPVARIANT value;
  PropVariantInit(&value);
  std::optional<std::string> name;
  if (SUCCEEDED(properties->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal != nullptr)
    name = to_utf8(value.pwszVal);
  PropVariantClear(&value);
  return name;
}

std::variant<StreamFormat, AudioError> config_of(IMMDevice* device) {
  ComPtr<IAudioClient> client;
  const HRESULT result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                          reinterpret_cast<void**>(client.GetAddressOf()));
  if (FAILED(result)) return audio_error_of(result, false);
  return mix_format_of(client.Get());
}

// Hands packets over as typed spans, copied only when the system's buffer does not suit.
class PacketPump {
 public:
  PacketPump(SampleFormat format, unsigned channels, const LoopbackHandlers& handlers)
      : format_(format), channels_(channels), size_(sample_bytes(format)), handlers_(handlers) {}

  // Hands over every packet the client holds; the failure that ended the stream, if any.
  // `handed` tells whether any packet came.
  HRESULT drain(IAudioCaptureClient& capture, bool& handed) {
    handed = false;
    for (;;) {
      UINT32 waiting = 0;
      HRESULT result = capture.GetNextPacketSize(&waiting);
      if (FAILED(result)) return result;
      if (waiting == 0) return S_OK;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      result = capture.GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(result)) return result;
      if (result == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
      handed = true;
      deliver(data, static_cast<std::size_t>(frames) * channels_,
              (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
      result = capture.ReleaseBuffer(frames);
      if (FAILED(result)) return result;
    }
  }

 private:
  void deliver(const BYTE* data, std::size_t count, bool silent) {
    if (!handlers_.on_data || count == 0) return;
    const bool aligned = reinterpret_cast<std::uintptr_t>(data) % size_ == 0;
    if (!silent && data != nullptr && aligned) {
      handlers_.on_data(samples_of(format_, data, count));
      return;
    }
    // Windows says to take a silent packet as silence whatever its bytes hold. Silence is zero
    // in every format but unsigned 8-bit, whose middle is 128.
    scratch_.resize((count * size_ + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* bytes = reinterpret_cast<unsigned char*>(scratch_.data());
    if (silent || data == nullptr)
      std::memset(bytes, format_ == SampleFormat::U8 ? 0x80 : 0, count * size_);
    else
      std::memcpy(bytes, data, count * size_);
    handlers_.on_data(samples_of(format_, bytes, count));
  }

  const SampleFormat format_;
  const std::size_t channels_;
  const std::size_t size_;
  const LoopbackHandlers& handlers_;
  std::vector<std::uint64_t> scratch_;  // room aligned for any sample type
};

class Event {
 public:
  explicit Event(bool manual_reset)
      : handle_(CreateEventW(nullptr, manual_reset ? TRUE : FALSE, FALSE, nullptr)) {}
  ~Event() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class WasapiLoopbackStream final : public LoopbackStream {
 public:
  explicit WasapiLoopbackStream(LoopbackHandlers handlers) : handlers_(std::move(handlers)) {}

  ~WasapiLoopbackStream() override {
    if (!worker_.joinable()) return;
    SetEvent(stop_.get());
    worker_.join();
  }
  WasapiLoopbackStream(const WasapiLoopbackStream&) = delete;
  WasapiLoopbackStream& operator=(const WasapiLoopbackStream&) = delete;

  // Starts the worker and waits until it has the capture running or has given up.
  std::optional<AudioError> open(std::wstring endpoint_id, const StreamFormat& format) {
    if (stop_.get() == nullptr || packet_.get() == nullptr)
      return audio_error_of(HRESULT_FROM_WIN32(GetLastError()), true);
    std::promise<std::optional<AudioError>> opened;
    auto result = opened.get_future();
    // The promise moves to the worker, which is done with it once it has set it.
    worker_ = std::thread([this, id = std::move(endpoint_id), format,
                           promise = std::move(opened)]() mutable { run(id, format, promise); });
    auto failure = result.get();
    if (failure) worker_.join();
    return failure;
  }

 private:
  void run(const std::wstring& endpoint_id, const StreamFormat& format,
           std::promise<std::optional<AudioError>>& opened) {
    ComScope com;
    ComPtr<IAudioClient> client;
    ComPtr<IAudioCaptureClient> capture;
    if (auto failure = start(com, endpoint_id, format, client, capture)) {
      opened.set_value(std::move(failure));
      return;
    }
    opened.set_value(std::nullopt);
    pump_packets(*capture.Get(), stop_.get(), packet_.get(), format.format, format.channels,
                 handlers_);
    client->Stop();
  }

  std::optional<AudioError> start(const ComScope& com, const std::wstring& endpoint_id,
                                  const StreamFormat& format, ComPtr<IAudioClient>& client,
                                  ComPtr<IAudioCaptureClient>& capture) {
    if (FAILED(com.result())) return audio_error_of(com.result(), true);
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT result = make_enumerator(enumerator);
    if (FAILED(result)) return audio_error_of(result, true);
    ComPtr<IMMDevice> device;
    result = enumerator->GetDevice(endpoint_id.c_str(), device.GetAddressOf());
    if (FAILED(result)) return audio_error_of(result, true);
    DWORD state = 0;
    if (SUCCEEDED(device->GetState(&state)) && state != DEVICE_STATE_ACTIVE)
      return AudioError{AudioFailure::StreamDeviceGone, {}};
    result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(client.GetAddressOf()));
    if (FAILED(result)) return audio_error_of(result, true);
    // The mix format may have changed since the caller listed it; the caller lists again at its
    // next scan and opens the stream in the new format then.
    CoTaskMemPtr<WAVEFORMATEX> mix;
    const auto current = mix_format_of(client.Get(), &mix);
    if (const auto* error = std::get_if<AudioError>(&current))
      return error->kind == AudioFailure::DeviceGone
                 ? AudioError{AudioFailure::StreamDeviceGone, {}}
                 : *error;
    if (std::get<StreamFormat>(current) != format)
      return AudioError{AudioFailure::ConfigNotSupported, {}};
    result = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                kBuffer_hns, 0, mix.get(), nullptr);
    if (FAILED(result)) return audio_error_of(result, true);
    result = client->SetEventHandle(packet_.get());
    if (FAILED(result)) return audio_error_of(result, true);
    result = client->GetService(__uuidof(IAudioCaptureClient),
                                reinterpret_cast<void**>(capture.GetAddressOf()));
    if (FAILED(result)) return audio_error_of(result, true);
    result = client->Start();
    if (FAILED(result)) return audio_error_of(result, true);
    return std::nullopt;
  }

  LoopbackHandlers handlers_;
  Event stop_{true};  // stays set: the worker may look at it more than once on its way out
  Event packet_{false};
  std::thread worker_;
};

// A device watch on a thread of its own, which joins the multithreaded apartment, registers the
// events with an enumerator and keeps both until the watch is destroyed: the registration then
// lives in an apartment that no caller's thread can end under it.
class WasapiDeviceWatch final : public DeviceWatch {
 public:
  explicit WasapiDeviceWatch(std::function<void()> changed)
      : events_(new DeviceEvents(std::move(changed))) {}
  ~WasapiDeviceWatch() override {
    if (worker_.joinable()) {
      SetEvent(stop_.get());
      worker_.join();
    }
    events_->disarm();
    events_->Release();
  }
  WasapiDeviceWatch(const WasapiDeviceWatch&) = delete;
  WasapiDeviceWatch& operator=(const WasapiDeviceWatch&) = delete;

  // Whether the system took the registration.
  bool start() {
    if (stop_.get() == nullptr) return false;
    std::promise<bool> registered;
    auto result = registered.get_future();
    worker_ = std::thread([this, promise = std::move(registered)]() mutable { run(promise); });
    if (result.get()) return true;
    worker_.join();
    return false;
  }

 private:
  void run(std::promise<bool>& registered) {
    ComScope com;
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(com.result()) || FAILED(make_enumerator(enumerator)) ||
        FAILED(enumerator->RegisterEndpointNotificationCallback(events_))) {
      registered.set_value(false);
      return;
    }
    registered.set_value(true);
    WaitForSingleObject(stop_.get(), INFINITE);
    enumerator->UnregisterEndpointNotificationCallback(events_);
  }

  DeviceEvents* events_;
  Event stop_{true};
  std::thread worker_;
};

}  // namespace

DeviceEvents::DeviceEvents(std::function<void()> changed) : changed_(std::move(changed)) {}

void DeviceEvents::disarm() {
  std::lock_guard lock(mutex_);
  changed_ = nullptr;
}

HRESULT STDMETHODCALLTYPE DeviceEvents::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(IMMNotificationClient))) {
    *out = static_cast<IMMNotificationClient*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE DeviceEvents::AddRef() { return ++references_; }

ULONG STDMETHODCALLTYPE DeviceEvents::Release() {
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT STDMETHODCALLTYPE DeviceEvents::OnDeviceStateChanged(LPCWSTR, DWORD) { return tell(); }
HRESULT STDMETHODCALLTYPE DeviceEvents::OnDeviceAdded(LPCWSTR) { return tell(); }
HRESULT STDMETHODCALLTYPE DeviceEvents::OnDeviceRemoved(LPCWSTR) { return tell(); }

HRESULT STDMETHODCALLTYPE DeviceEvents::OnDefaultDeviceChanged(EDataFlow flow, ERole, LPCWSTR) {
  return flow == eRender ? tell() : S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceEvents::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY key) {
  // The name is a device's identity to the capture; a new mix format needs a new stream. Other
  // properties (icons, jack details) change nothing it uses.
  const auto is = [&](const PROPERTYKEY& other) {
    return IsEqualGUID(key.fmtid, other.fmtid) && key.pid == other.pid;
  };
  return is(PKEY_Device_FriendlyName) || is(PKEY_AudioEngine_DeviceFormat) ? tell() : S_OK;
}

HRESULT DeviceEvents::tell() {
  std::lock_guard lock(mutex_);
  if (changed_) changed_();
  return S_OK;
}

void pump_packets(IAudioCaptureClient& capture, HANDLE stop, HANDLE packet, SampleFormat format,
                  unsigned channels, const LoopbackHandlers& handlers) {
  PacketPump pump(format, channels, handlers);
  const std::array<HANDLE, 2> waits{stop, packet};
  bool sounding = false;  // a packet came since the last idle call
  ULONGLONG last_packet_ms = 0;
  for (;;) {
    const DWORD woke =
        WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, kPoll_ms);
    if (woke == WAIT_OBJECT_0) return;
    bool handed = false;
    const HRESULT failure =
        woke == WAIT_FAILED ? HRESULT_FROM_WIN32(GetLastError()) : pump.drain(capture, handed);
    const ULONGLONG now_ms = GetTickCount64();
    if (handed) {
      sounding = true;
      last_packet_ms = now_ms;
    } else if (sounding && now_ms - last_packet_ms >= kQuiet_ms) {
      // Nothing plays on the device any more, and nothing will fill the part of a block that
      // the handler holds: it may go now, so the end of a sentence does not wait for the next
      // sound.
      sounding = false;
      if (handlers.on_idle) handlers.on_idle();
    }
    if (FAILED(failure)) {
      // The device went away or changed its format under us: the stream is over. The owner
      // hears of it once and closes the stream; nothing more is delivered until then.
      if (handlers.on_error) handlers.on_error(audio_error_of(failure, false));
      return;
    }
  }
}

std::variant<StreamFormat, AudioError> stream_format_of(std::span<const std::byte> wave_format) {
  const AudioError unsupported{AudioFailure::StreamTypeNotSupported, {}};
  WAVEFORMATEX header;
  if (wave_format.size() < sizeof header) return unsupported;
  std::memcpy(&header, wave_format.data(), sizeof header);
  if (wave_format.size() - sizeof header < header.cbSize) return unsupported;

  WORD tag = header.wFormatTag;
  const unsigned container = header.wBitsPerSample;
  unsigned valid = container;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    WAVEFORMATEXTENSIBLE extensible;
    if (header.cbSize < sizeof extensible - sizeof header) return unsupported;
    std::memcpy(&extensible, wave_format.data(), sizeof extensible);
    if (IsEqualGUID(extensible.SubFormat, kSubtypePcm))
      tag = WAVE_FORMAT_PCM;
    else if (IsEqualGUID(extensible.SubFormat, kSubtypeFloat))
      tag = WAVE_FORMAT_IEEE_FLOAT;
    else
      return unsupported;
    valid = extensible.Samples.wValidBitsPerSample;
  }

  std::optional<SampleFormat> format;
  if (tag == WAVE_FORMAT_PCM && valid >= 1 && valid <= container) {
    switch (container) {
      case 8:
        format = SampleFormat::U8;
        break;
      case 16:
        format = SampleFormat::I16;
        break;
      case 32:
        format = SampleFormat::I32;
        break;
      case 64:
        format = SampleFormat::I64;
        break;
      default:
        break;
    }
  } else if (tag == WAVE_FORMAT_IEEE_FLOAT && valid == container) {
    if (container == 32) format = SampleFormat::F32;
    if (container == 64) format = SampleFormat::F64;
  }
  if (!format || header.nChannels == 0 || header.nSamplesPerSec == 0 ||
      header.nBlockAlign != header.nChannels * container / 8)
    return unsupported;
  return StreamFormat{header.nChannels, static_cast<unsigned>(header.nSamplesPerSec), *format};
}

AudioError audio_error_of(long result, bool opening_stream) {
  if (result == AUDCLNT_E_DEVICE_INVALIDATED)
    return {opening_stream ? AudioFailure::StreamDeviceGone : AudioFailure::DeviceGone, {}};
  // GetDevice's answer for an id that names no device (any more).
  if (opening_stream && result == HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
    return {AudioFailure::StreamDeviceGone, {}};
  if (result == AUDCLNT_E_UNSUPPORTED_FORMAT) return {AudioFailure::ConfigNotSupported, {}};
  const auto code = static_cast<unsigned long>(result);
  std::array<char, 16> hex{};
  std::snprintf(hex.data(), hex.size(), "0x%08lX", code);
  // The audio codes have no text of their own on most systems; their number is what people
  // search for.
  std::string text = system_message(code);
  if (text == "error " + std::to_string(code))
    return {AudioFailure::Backend, "error " + std::string(hex.data())};
  return {AudioFailure::Backend, text + " (" + hex.data() + ")"};
}

std::optional<bool> all_muted(std::span<const std::optional<bool>> states) {
  std::optional<bool> muted;
  for (const auto& state : states)
    if (state) muted = muted.value_or(true) && *state;
  return muted;
}

std::vector<RenderEndpoint> WasapiAudioSystem::render_endpoints() {
  ComScope com;
  std::vector<RenderEndpoint> endpoints;
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(com.result()) || FAILED(make_enumerator(enumerator))) return endpoints;
  ComPtr<IMMDeviceCollection> devices;
  if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.GetAddressOf())))
    return endpoints;
  UINT count = 0;
  if (FAILED(devices->GetCount(&count))) return endpoints;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(devices->Item(i, device.GetAddressOf()))) continue;
    // Without its id a device cannot be opened again, so it is as good as gone.
    auto id = id_of(device.Get());
    if (!id) continue;
    endpoints.push_back({std::move(*id), friendly_name_of(device.Get()), config_of(device.Get())});
  }
  return endpoints;
}

std::optional<std::string> WasapiAudioSystem::default_render_name() {
  ComScope com;
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(com.result()) || FAILED(make_enumerator(enumerator))) return std::nullopt;
  ComPtr<IMMDevice> device;
  if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.GetAddressOf())))
    return std::nullopt;
  return friendly_name_of(device.Get());
}

AudioSystem::OpenResult WasapiAudioSystem::open_loopback(const std::string& endpoint_id,
                                                         const StreamFormat& format,
                                                         LoopbackHandlers handlers) {
  // The system reads the id up to its first null; a longer one would open some other device.
  if (endpoint_id.find('\0') != std::string::npos)
    return AudioError{AudioFailure::StreamDeviceGone, {}};
  auto stream = std::make_unique<WasapiLoopbackStream>(std::move(handlers));
  if (auto failure = stream->open(to_wide(endpoint_id), format)) return *failure;
  return std::unique_ptr<LoopbackStream>(std::move(stream));
}

std::unique_ptr<DeviceWatch> WasapiAudioSystem::watch_devices(std::function<void()> changed) {
  auto watch = std::make_unique<WasapiDeviceWatch>(std::move(changed));
  try {
    if (!watch->start()) return nullptr;
  } catch (const std::system_error&) {
    return nullptr;  // no thread: callers scan the devices on their own timer instead
  }
  return watch;
}

std::optional<bool> WasapiAudioSystem::speakers_muted() {
  ComScope com;
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(com.result()) || FAILED(make_enumerator(enumerator))) return std::nullopt;
  const std::array<ERole, 2> roles{eConsole, eCommunications};
  std::array<std::optional<bool>, 2> states;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    ComPtr<IMMDevice> device;
    ComPtr<IAudioEndpointVolume> volume;
    BOOL state = FALSE;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, roles[i], device.GetAddressOf())) &&
        SUCCEEDED(device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(volume.GetAddressOf()))) &&
        SUCCEEDED(volume->GetMute(&state)))
      states[i] = state != FALSE;
  }
  return all_muted(states);
}

}  // namespace talven::windows
