// What the two users of the system's DNS-SD service on Windows share.
#pragma once

#include <windows.h>
// windns.h builds on the types of windows.h.
#include <windns.h>

#include <memory>
#include <string>

#include "common/result.h"
#include "platform/mdns_responder.h"
#include "platform/windows_text.h"

// mingw-w64's winerror.h lacks the status of an accepted asynchronous request.
#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L
#endif

namespace kesto::platform {

// The DNS-SD calls of dnsapi.dll, looked up when the program runs: they exist
// from Windows 10 on and not at all under Wine, where a direct import would
// only fail at its first call.
struct DnsSdApi {
  decltype(&::DnsServiceConstructInstance) construct_instance = nullptr;
  decltype(&::DnsServiceFreeInstance) free_instance = nullptr;
  decltype(&::DnsServiceRegister) register_service = nullptr;
  decltype(&::DnsServiceDeRegister) deregister_service = nullptr;
  decltype(&::DnsServiceBrowse) browse = nullptr;
  decltype(&::DnsServiceBrowseCancel) browse_cancel = nullptr;
  decltype(&::DnsServiceResolve) resolve = nullptr;
  decltype(&::DnsServiceResolveCancel) resolve_cancel = nullptr;
};

// Every call above, or one line naming the first that this system lacks.
// Looked up once; the library stays loaded for the life of the process.
[[nodiscard]] Result<const DnsSdApi*> dns_sd_api();

// The responder over these calls; start_mdns_responder passes the system's.
[[nodiscard]] std::unique_ptr<MdnsResponder> make_dns_sd_responder(const DnsSdApi& api,
                                                                   ResponderNotice notice);

// The system's wide strings, which may be null.
inline std::string text_of(const wchar_t* text) {
  return text ? utf8_from_utf16(text) : std::string();
}

}  // namespace kesto::platform
