// Stands in for the WebView2 runtime's EmbeddedBrowserWebView.dll: built once with the
// environment entry point and once without it.
#include <windows.h>
// After windows.h: it needs its types.
#include <unknwn.h>

#ifdef TALVEN_WITH_ENTRY_POINT
// Answers a success code of its own, 0x00771200 plus the runtime type it was given, only for the
// arguments the load test passes, so the test sees that the call arrived with the entry point's
// calling convention and argument order. It never calls the handler.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance, int runtime_type,
                                                PCWSTR user_data_folder,
                                                IUnknown* environment_options,
                                                IUnknown* environment_created_handler) {
  const bool expected = check_running_instance && (runtime_type == 0 || runtime_type == 1) &&
                        user_data_folder != nullptr &&
                        lstrcmpW(user_data_folder, L"X:\\profile") == 0 &&
                        environment_options == nullptr && environment_created_handler != nullptr;
  return expected ? static_cast<HRESULT>(0x00771200 + runtime_type) : E_INVALIDARG;
}
#endif

// Some export either way, so the DLL without the entry point is a real DLL with an export table.
extern "C" __declspec(dllexport) int talven_fake_runtime() { return 1; }
