#pragma once
// The device events of a WASAPI device watch, apart from their registration, so that a test can
// call them as the system does. mmdeviceapi.h needs the declarations of windows.h.
// clang-format off
#include <windows.h>
#include <mmdeviceapi.h>
// clang-format on

#include <atomic>
#include <functional>
#include <mutex>

namespace talven::windows {

// Tells `changed` of every arrival, removal and state change of an audio device, of a new default
// output, and of a device that was renamed or got a new mix format. The system calls it on
// threads of its own. After `disarm` it calls nothing; disarm waits for a call in progress.
// Made with a reference count of 1, and ended through Release.
class DeviceEvents final : public IMMNotificationClient {
 public:
  explicit DeviceEvents(std::function<void()> changed);
  DeviceEvents(const DeviceEvents&) = delete;
  DeviceEvents& operator=(const DeviceEvents&) = delete;

  void disarm();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override;
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR id, const PROPERTYKEY key) override;

 private:
  ~DeviceEvents() = default;  // through Release only
  HRESULT tell();

  std::atomic<ULONG> references_{1};
  std::mutex mutex_;
  std::function<void()> changed_;
};

}  // namespace talven::windows
