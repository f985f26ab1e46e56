// Browsing with the system's DNS-SD service (DnsServiceBrowse and
// DnsServiceResolve, Windows 10 and later).
//
// The system answers on threads of its own, and a cancelled query may still
// call back after the cancel has returned. So what a callback writes to lives
// on the heap and is freed by whoever is last: the caller once the query's
// final callback has come, else that final callback. When it never comes the
// block stays: a little memory per query, in a program that browses once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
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

constexpr std::chrono::milliseconds RESOLVE_WAIT{2000};
// How long a cancelled query gets to deliver its final callback.
constexpr std::chrono::milliseconds CANCEL_WAIT{1000};

std::string with_final_dot(std::string name) {
  if (!name.empty() && name.back() != '.') name += '.';
  return name;
}

// Instance names seen by the browse callback.
struct BrowseState {
  std::mutex lock;
  std::condition_variable changed;
  std::set<std::wstring> instances;
  bool ended = false;      // the final callback (the one for the cancel) has come
  bool abandoned = false;  // the caller stopped waiting; the final callback frees the block
};

VOID WINAPI on_browse(DWORD status, PVOID context, PDNS_RECORD records) {
  auto* state = static_cast<BrowseState*>(context);
  bool last = false;
  {
    std::lock_guard guard(state->lock);
    if (status == ERROR_SUCCESS) {
      // The service always answers with wide records, whatever UNICODE says.
      for (auto* record = reinterpret_cast<PDNS_RECORDW>(records); record; record = record->pNext) {
        if (record->wType != DNS_TYPE_PTR || record->Data.PTR.pNameHost == nullptr) continue;
        // A PTR with a zero lifetime is the service saying goodbye.
        if (record->dwTtl == 0)
          state->instances.erase(record->Data.PTR.pNameHost);
        else
          state->instances.insert(record->Data.PTR.pNameHost);
      }
    } else if (status == ERROR_CANCELLED) {
      state->ended = true;
      state->changed.notify_all();
      last = state->abandoned;
    }
    if (records) DnsRecordListFree(records, DnsFreeRecordList);
  }
  if (last) delete state;
}

struct ResolveState {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;       // the one callback of the query has come
  bool abandoned = false;  // the caller stopped waiting; the callback frees the block
  bool found = false;
  FoundService service;
};

VOID WINAPI on_resolve(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
  auto* state = static_cast<ResolveState*>(context);
  bool last = false;
  {
    std::lock_guard guard(state->lock);
    if (status == ERROR_SUCCESS && instance) {
      state->found = true;
      state->service.host = with_final_dot(text_of(instance->pszHostName));
      state->service.port = instance->wPort;
      if (instance->ip4Address) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(instance->ip4Address);
        state->service.addresses.push_back(std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                                           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]));
      }
      for (DWORD i = 0; i < instance->dwPropertyCount; ++i)
        state->service.txt.emplace_back(text_of(instance->keys[i]), text_of(instance->values[i]));
    }
    // Only a resolve that found the calls starts a query, so they are there.
    if (instance)
      if (auto api = dns_sd_api()) (*api)->free_instance(instance);
    state->done = true;
    state->changed.notify_all();
    last = state->abandoned;
  }
  if (last) delete state;
}

// "Office-PC._duvivaduz._tcp.local" → "Office-PC"
std::string instance_label(const std::string& full_name, const std::string& type) {
  const std::size_t at = full_name.find("." + type);
  return at == std::string::npos ? full_name : full_name.substr(0, at);
}

// Waits for `ready` for at most `wait`; when it has not come, leaves the block
// to its callback. True when the caller still owns the block.
template <class State, class Ready>
bool wait_or_abandon(State& state, std::chrono::milliseconds wait, Ready ready) {
  std::unique_lock guard(state.lock);
  if (state.changed.wait_for(guard, wait, ready)) return true;
  state.abandoned = true;
  return false;
}

std::optional<FoundService> resolve(const DnsSdApi& api, const std::wstring& instance_name,
                                    const std::string& type) {
  auto* state = new ResolveState;
  std::wstring query = instance_name;
  DNS_SERVICE_RESOLVE_REQUEST request{};
  request.Version = DNS_QUERY_REQUEST_VERSION1;
  request.InterfaceIndex = 0;
  request.QueryName = query.data();
  request.pResolveCompletionCallback = &on_resolve;
  request.pQueryContext = state;
  DNS_SERVICE_CANCEL cancel{};
  if (api.resolve(&request, &cancel) != DNS_REQUEST_PENDING) {
    delete state;  // refused at once: no callback comes
    return std::nullopt;
  }
  const auto is_done = [&] { return state->done; };
  {
    std::unique_lock guard(state->lock);
    if (!state->changed.wait_for(guard, RESOLVE_WAIT, is_done)) {
      guard.unlock();
      api.resolve_cancel(&cancel);
      // The cancelled query still calls back; the block must outlive that call.
      guard.lock();
      if (!state->changed.wait_for(guard, CANCEL_WAIT, is_done)) {
        state->abandoned = true;
        return std::nullopt;
      }
    }
  }
  std::optional<FoundService> found;
  if (state->found) {
    found = std::move(state->service);
    found->instance = instance_label(utf8_from_utf16(instance_name), type);
  }
  delete state;
  return found;
}

}  // namespace

Result<std::vector<FoundService>> browse_services(const std::string& type, const std::string& domain,
                                                  std::chrono::milliseconds duration) {
  auto api = dns_sd_api();
  if (!api) return failure("cannot browse for " + type + ": " + api.error());

  std::string domain_name = domain;
  if (!domain_name.empty() && domain_name.back() == '.') domain_name.pop_back();
  const std::wstring query = utf16_from_utf8(type + "." + domain_name);

  auto* state = new BrowseState;
  DNS_SERVICE_BROWSE_REQUEST request{};
  request.Version = DNS_QUERY_REQUEST_VERSION1;
  request.InterfaceIndex = 0;
  request.QueryName = query.c_str();
  request.pBrowseCallback = &on_browse;
  request.pQueryContext = state;
  DNS_SERVICE_CANCEL cancel{};
  const DNS_STATUS status = (*api)->browse(&request, &cancel);
  if (status != DNS_REQUEST_PENDING) {
    delete state;  // refused at once: no callback comes
    return failure("cannot browse for " + type + ": error " + std::to_string(status));
  }
  std::this_thread::sleep_for(duration);
  (*api)->browse_cancel(&cancel);

  std::set<std::wstring> instances;
  {
    std::lock_guard guard(state->lock);
    instances = state->instances;
  }
  if (wait_or_abandon(*state, CANCEL_WAIT, [&] { return state->ended; })) delete state;

  std::vector<FoundService> found;
  for (const auto& instance : instances)
    if (auto service = resolve(**api, instance, type)) found.push_back(std::move(*service));
  std::sort(found.begin(), found.end(),
            [](const FoundService& a, const FoundService& b) { return a.instance < b.instance; });
  return found;
}

}  // namespace kesto::platform
