// Browsing with the system's DNS-SD service (DnsServiceBrowse and
// DnsServiceResolve, Windows 10 and later).
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/mdns_browser.h"
#include "platform/windows_dns_sd.h"
#include "platform/windows_text.h"

namespace kesto::platform {

namespace {

constexpr DWORD RESOLVE_WAIT_MS = 2000;

std::string with_final_dot(std::string name) {
  if (!name.empty() && name.back() != '.') name += '.';
  return name;
}

// Instance names seen by the browse callback, on a system thread.
struct BrowseState {
  std::mutex lock;
  std::set<std::wstring> instances;
};

VOID WINAPI on_browse(DWORD status, PVOID context, PDNS_RECORD records) {
  auto& state = *static_cast<BrowseState*>(context);
  if (status == ERROR_SUCCESS) {
    std::lock_guard guard(state.lock);
    // The service always answers with wide records, whatever UNICODE says.
    for (auto* record = reinterpret_cast<PDNS_RECORDW>(records); record; record = record->pNext) {
      if (record->wType != DNS_TYPE_PTR) continue;
      // A PTR with a zero lifetime is the service saying goodbye.
      if (record->dwTtl == 0)
        state.instances.erase(record->Data.PTR.pNameHost);
      else
        state.instances.insert(record->Data.PTR.pNameHost);
    }
  }
  if (records) DnsRecordListFree(records, DnsFreeRecordList);
}

struct ResolveState {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool found = false;
  FoundService service;
  ~ResolveState() {
    if (done) CloseHandle(done);
  }
};

VOID WINAPI on_resolve(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
  auto& state = *static_cast<ResolveState*>(context);
  if (status == ERROR_SUCCESS && instance) {
    state.found = true;
    state.service.host = with_final_dot(text_of(instance->pszHostName));
    state.service.port = instance->wPort;
    if (instance->ip4Address) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(instance->ip4Address);
      state.service.addresses.push_back(std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                                        std::to_string(bytes[2]) + "." + std::to_string(bytes[3]));
    }
    for (DWORD i = 0; i < instance->dwPropertyCount; ++i)
      state.service.txt.emplace_back(text_of(instance->keys[i]), text_of(instance->values[i]));
  }
  if (instance) DnsServiceFreeInstance(instance);
  SetEvent(state.done);
}

// "Office-PC._duvivaduz._tcp.local" → "Office-PC"
std::string instance_label(const std::string& full_name, const std::string& type) {
  const std::size_t at = full_name.find("." + type);
  return at == std::string::npos ? full_name : full_name.substr(0, at);
}

std::optional<FoundService> resolve(const std::wstring& instance_name, const std::string& type) {
  ResolveState state;
  if (state.done == nullptr) return std::nullopt;
  std::wstring query = instance_name;
  DNS_SERVICE_RESOLVE_REQUEST request{};
  request.Version = DNS_QUERY_REQUEST_VERSION1;
  request.InterfaceIndex = 0;
  request.QueryName = query.data();
  request.pResolveCompletionCallback = &on_resolve;
  request.pQueryContext = &state;
  DNS_SERVICE_CANCEL cancel{};
  if (DnsServiceResolve(&request, &cancel) != DNS_REQUEST_PENDING) return std::nullopt;
  if (WaitForSingleObject(state.done, RESOLVE_WAIT_MS) != WAIT_OBJECT_0) {
    DnsServiceResolveCancel(&cancel);
    // The cancelled query still completes; the state must outlive it.
    WaitForSingleObject(state.done, INFINITE);
  }
  if (!state.found) return std::nullopt;
  state.service.instance = instance_label(utf8_from_utf16(instance_name), type);
  return state.service;
}

}  // namespace

Result<std::vector<FoundService>> browse_services(const std::string& type, const std::string& domain,
                                                  std::chrono::milliseconds duration) {
  std::string domain_name = domain;
  if (!domain_name.empty() && domain_name.back() == '.') domain_name.pop_back();
  const std::wstring query = utf16_from_utf8(type + "." + domain_name);

  BrowseState state;
  DNS_SERVICE_BROWSE_REQUEST request{};
  request.Version = DNS_QUERY_REQUEST_VERSION1;
  request.InterfaceIndex = 0;
  request.QueryName = query.c_str();
  request.pBrowseCallback = &on_browse;
  request.pQueryContext = &state;
  DNS_SERVICE_CANCEL cancel{};
  const DNS_STATUS status = DnsServiceBrowse(&request, &cancel);
  if (status != DNS_REQUEST_PENDING)
    return failure("cannot browse for " + type + ": error " + std::to_string(status));
  std::this_thread::sleep_for(duration);
  DnsServiceBrowseCancel(&cancel);

  std::set<std::wstring> instances;
  {
    std::lock_guard guard(state.lock);
    instances = state.instances;
  }
  std::vector<FoundService> found;
  for (const auto& instance : instances)
    if (auto service = resolve(instance, type)) found.push_back(std::move(*service));
  std::sort(found.begin(), found.end(),
            [](const FoundService& a, const FoundService& b) { return a.instance < b.instance; });
  return found;
}

}  // namespace kesto::platform
