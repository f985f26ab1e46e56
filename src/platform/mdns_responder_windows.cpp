// The Windows side: the system's own DNS-SD service registers and answers for
// us (DnsServiceRegister, Windows 10 and later), with the host name asked for
// and the addresses of every interface.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mdns_responder.h"
#include "platform/windows_dns_sd.h"
#include "platform/windows_text.h"

namespace kesto::platform {

namespace {

// How long a withdrawal may hold up the exit while the goodbye goes out.
constexpr std::chrono::milliseconds WITHDRAW_WAIT{2000};

constexpr const char* DESCRIPTION = "the Windows DNS-SD service";

// The system's names carry no final dot.
std::string without_final_dot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// One registration, shared by the responder and the system's completions.
//
// The system calls the completion on a thread of its own, once for the
// registration and once for its withdrawal, at any time after the request was
// accepted: possibly after the responder has stopped waiting for it, and the
// two in either order. So the block counts the completions still to come and
// is freed by whoever lets go last, the responder or the final completion;
// until then the request, the instance and the notice it points to stay put.
// A completion that never comes leaves the block unfreed: a few hundred bytes,
// once per registration, at exit.
struct Registration {
  Registration(const DnsSdApi& api_in, ServiceRecord record_in, ResponderNotice notice_in)
      : api(api_in), record(std::move(record_in)), notice(std::move(notice_in)) {}
  ~Registration() {
    if (instance) api.free_instance(instance);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  const DnsSdApi api;  // copies, like everything here: the block needs nothing of the responder
  const ServiceRecord record;
  const ResponderNotice notice;
  PDNS_SERVICE_INSTANCE instance = nullptr;
  DNS_SERVICE_REGISTER_REQUEST request{};
  bool accepted = false;  // the system took the registration request

  std::mutex lock;  // guards what follows, and is held while a notice runs
  std::condition_variable settled;
  int pending = 0;           // completions still to come
  bool withdrawing = false;  // set: no more notices
  bool released = false;     // the responder has let go
};

// Runs on a system thread, once for the registration and once for its withdrawal.
VOID WINAPI on_complete(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
  auto* registration = static_cast<Registration*>(context);
  bool last = false;
  {
    std::lock_guard guard(registration->lock);
    // Called under the lock, so once a withdrawal has set `withdrawing` no
    // notice is running and none will start: the notice's owner may go away.
    if (!registration->withdrawing && registration->notice) {
      const std::string name =
          instance ? text_of(instance->pszInstanceName) + "." : registration->record.full_name();
      if (status == ERROR_SUCCESS)
        registration->notice("Advertised as " + name + " on host " + registration->record.host + " by " +
                             DESCRIPTION);
      else
        registration->notice("Advertising " + name + " failed: error " + std::to_string(status));
    }
    // The instance handed to the completion is a copy of its own.
    if (instance) registration->api.free_instance(instance);
    // Once the lock is let go after this, the block may be gone, unless this
    // completion is the last and frees it itself.
    --registration->pending;
    registration->settled.notify_all();
    last = registration->released && registration->pending == 0;
  }
  if (last) delete registration;
}

// Makes one asynchronous request whose completion is counted before it can run.
template <class Call>
DWORD request(Registration& registration, Call call) {
  {
    std::lock_guard guard(registration.lock);
    ++registration.pending;
  }
  const DWORD status = call();
  if (status != DNS_REQUEST_PENDING) {
    // Refused at once: no completion comes for this request.
    std::lock_guard guard(registration.lock);
    --registration.pending;
  }
  return status;
}

// The responder's side of a registration: letting go withdraws it and waits a
// while for the goodbye, then leaves the block to its last completion.
struct Withdraw {
  void operator()(Registration* registration) const {
    {
      std::lock_guard guard(registration->lock);
      registration->withdrawing = true;
    }
    if (registration->accepted) {
      (void)request(*registration,
                    [&] { return registration->api.deregister_service(&registration->request, nullptr); });
    }
    bool last = false;
    {
      std::unique_lock guard(registration->lock);
      registration->settled.wait_for(guard, WITHDRAW_WAIT, [&] { return registration->pending == 0; });
      registration->released = true;
      last = registration->pending == 0;
    }
    if (last) delete registration;
  }
};
using RegistrationHandle = std::unique_ptr<Registration, Withdraw>;

class WindowsDnsSdResponder final : public MdnsResponder {
 public:
  WindowsDnsSdResponder(const DnsSdApi& api, ResponderNotice notice)
      : api_(api), notice_(std::move(notice)) {}

  // The registrations withdraw themselves as they go.
  ~WindowsDnsSdResponder() override = default;

  std::string description() const override { return DESCRIPTION; }

  Result<void> register_service(const ServiceRecord& record) override {
    RegistrationHandle registration(new Registration(api_, record, notice_));
    std::vector<std::wstring> keys;
    std::vector<std::wstring> values;
    for (const auto& [key, value] : record.txt) {
      keys.push_back(utf16_from_utf8(key));
      values.push_back(utf16_from_utf8(value));
    }
    std::vector<PCWSTR> key_pointers;
    std::vector<PCWSTR> value_pointers;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      key_pointers.push_back(keys[i].c_str());
      value_pointers.push_back(values[i].c_str());
    }
    const std::wstring name = utf16_from_utf8(without_final_dot(record.full_name()));
    const std::wstring host = utf16_from_utf8(without_final_dot(record.host));
    // The instance holds copies of every string.
    registration->instance =
        api_.construct_instance(name.c_str(), host.c_str(), nullptr, nullptr, record.port, 0, 0,
                                static_cast<DWORD>(keys.size()), key_pointers.data(), value_pointers.data());
    if (registration->instance == nullptr) return failure("cannot prepare the service registration");
    DNS_SERVICE_REGISTER_REQUEST& request_fields = registration->request;
    request_fields.Version = DNS_QUERY_REQUEST_VERSION1;
    request_fields.InterfaceIndex = 0;  // every interface
    request_fields.pServiceInstance = registration->instance;
    request_fields.pRegisterCompletionCallback = &on_complete;
    request_fields.pQueryContext = registration.get();
    Registration& block = *registration;
    const DWORD status = request(block, [&] { return api_.register_service(&block.request, nullptr); });
    if (status != DNS_REQUEST_PENDING)
      return failure("cannot register the service: error " + std::to_string(status));
    block.accepted = true;
    registrations_.push_back(std::move(registration));
    return {};
  }

  void unregister_service(const std::string& full_name) override {
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
      if ((*it)->record.full_name() != full_name) continue;
      registrations_.erase(it);  // withdraws it
      return;
    }
  }

 private:
  const DnsSdApi api_;
  ResponderNotice notice_;
  std::vector<RegistrationHandle> registrations_;
};

}  // namespace

std::unique_ptr<MdnsResponder> make_dns_sd_responder(const DnsSdApi& api, ResponderNotice notice) {
  return std::make_unique<WindowsDnsSdResponder>(api, std::move(notice));
}

Result<std::unique_ptr<MdnsResponder>> start_mdns_responder(const std::string&, ResponderNotice notice) {
  auto api = dns_sd_api();
  if (!api) return failure(api.error());
  return make_dns_sd_responder(**api, std::move(notice));
}

}  // namespace kesto::platform
