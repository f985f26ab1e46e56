// COM on the calling thread, for the shell calls of the Windows side.
#pragma once

#include <objbase.h>

namespace kesto::platform {

// COM for this thread for as long as it lives; released only if this call started it.
struct ComScope {
  HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ComScope() = default;
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(result)) CoUninitialize();
  }
};

}  // namespace kesto::platform
