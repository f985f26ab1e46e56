#include "platform/windows_dns_sd.h"

namespace kesto::platform {

namespace {

struct Lookup {
  DnsSdApi api;
  std::string missing;  // the first call not found, or why the library did not load
};

// A call of the library as the type its pointer is declared with. Through
// void (*)() because that is the one function type any other may be cast to
// without a warning.
template <class Function>
bool find(HMODULE library, const char* name, Function& out, std::string& missing) {
  const FARPROC found = ::GetProcAddress(library, name);
  if (found == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  out = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
  return true;
}

Lookup look_up() {
  Lookup lookup;
  HMODULE library = ::GetModuleHandleW(L"dnsapi.dll");
  // Only from the system folder: never a dnsapi.dll that lies beside the program.
  if (library == nullptr) library = ::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    lookup.missing = "dnsapi.dll (" + last_error_text() + ")";
    return lookup;
  }
  DnsSdApi& api = lookup.api;
  std::string& missing = lookup.missing;
  find(library, "DnsServiceConstructInstance", api.construct_instance, missing);
  find(library, "DnsServiceFreeInstance", api.free_instance, missing);
  find(library, "DnsServiceRegister", api.register_service, missing);
  find(library, "DnsServiceDeRegister", api.deregister_service, missing);
  find(library, "DnsServiceBrowse", api.browse, missing);
  find(library, "DnsServiceBrowseCancel", api.browse_cancel, missing);
  find(library, "DnsServiceResolve", api.resolve, missing);
  find(library, "DnsServiceResolveCancel", api.resolve_cancel, missing);
  return lookup;
}

}  // namespace

Result<const DnsSdApi*> dns_sd_api() {
  static const Lookup lookup = look_up();
  if (!lookup.missing.empty())
    return failure("this system has no DNS-SD service (" + lookup.missing + " is missing)");
  return &lookup.api;
}

}  // namespace kesto::platform
