// Whether the test runs under Wine rather than on Windows itself: for the few
// checks that Wine cannot pass for reasons of its own, each named where it is
// skipped.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace kesto::testing {

inline bool running_under_wine() {
#ifdef _WIN32
  // Wine's ntdll exports its version; Windows' does not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace kesto::testing
