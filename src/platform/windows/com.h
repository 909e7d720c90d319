#pragma once
#include <objbase.h>
#include <wrl/client.h>

namespace talven::windows {

// Joins this thread to the multithreaded apartment for the life of the object. A thread already
// in a single-threaded apartment stays there and can still use COM; only a successful join of our
// own is undone.
class ComScope {
 public:
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

  // S_OK when the thread can make calls, in our apartment or in the one it was in already.
  HRESULT result() const { return result_ == RPC_E_CHANGED_MODE ? S_OK : result_; }

 private:
  HRESULT result_;
};

// The IUnknown of a COM object of the program's own that has one interface `I` (with its kIid).
// `Self` is the object's own class, so that the last Release deletes it as what it is. It starts
// with the one reference its creator holds (see `adopt`).
// COM interfaces have no virtual destructor by design: objects end through Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Self, class I>
class ComObject : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, I::kIid) || IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete static_cast<Self*>(this);
    return static_cast<ULONG>(left);
  }

 private:
  LONG refs_ = 1;
};
#pragma GCC diagnostic pop

// Takes over the one reference that a new COM object (`new`, starting at one) or a creating call
// (SHCreateMemStream) hands to its caller. Not ComPtr::Attach: mingw-w64's adds a reference of
// its own where Microsoft's does not, so an object attached there is never freed.
template <class T>
Microsoft::WRL::ComPtr<T> adopt(T* created) {
  Microsoft::WRL::ComPtr<T> held;
  *held.GetAddressOf() = created;
  return held;
}

}  // namespace talven::windows
