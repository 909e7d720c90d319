#pragma once
#include <wrl/client.h>

namespace talven::windows {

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
