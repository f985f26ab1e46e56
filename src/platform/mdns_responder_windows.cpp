// The Windows side: the system's own DNS-SD service registers and answers for
// us (DnsServiceRegister, Windows 10 and later), with the host name asked for
// and the addresses of every interface.
#include <atomic>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mdns_responder.h"
#include "platform/windows_dns_sd.h"
#include "platform/windows_text.h"

namespace kesto::platform {

namespace {

// How long a withdrawal may hold up the exit while the goodbye goes out.
constexpr DWORD WITHDRAW_WAIT_MS = 2000;

// The system's names carry no final dot.
std::string without_final_dot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

class WindowsDnsSdResponder final : public MdnsResponder {
 public:
  explicit WindowsDnsSdResponder(ResponderNotice notice) : notice_(std::move(notice)) {}

  ~WindowsDnsSdResponder() override {
    for (auto& registration : registrations_) withdraw(registration);
  }

  std::string description() const override { return "the Windows DNS-SD service"; }

  Result<void> register_service(const ServiceRecord& record) override {
    Registration& registration = registrations_.emplace_back();
    registration.owner = this;
    registration.record = record;
    registration.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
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
    registration.instance = DnsServiceConstructInstance(name.c_str(), host.c_str(), nullptr, nullptr,
                                                        record.port, 0, 0, static_cast<DWORD>(keys.size()),
                                                        key_pointers.data(), value_pointers.data());
    if (registration.instance == nullptr || registration.done == nullptr) {
      forget(registration);
      return failure("cannot prepare the service registration");
    }
    registration.request.Version = DNS_QUERY_REQUEST_VERSION1;
    registration.request.InterfaceIndex = 0;  // every interface
    registration.request.pServiceInstance = registration.instance;
    registration.request.pRegisterCompletionCallback = &WindowsDnsSdResponder::on_complete;
    registration.request.pQueryContext = &registration;
    const DWORD status = DnsServiceRegister(&registration.request, nullptr);
    if (status != DNS_REQUEST_PENDING) {
      forget(registration);
      return failure("cannot register the service: error " + std::to_string(status));
    }
    return {};
  }

  void unregister_service(const std::string& full_name) override {
    for (auto& registration : registrations_) {
      if (registration.record.full_name() != full_name) continue;
      withdraw(registration);
      forget(registration);
      return;
    }
  }

 private:
  struct Registration {
    WindowsDnsSdResponder* owner = nullptr;
    ServiceRecord record;
    PDNS_SERVICE_INSTANCE instance = nullptr;
    DNS_SERVICE_REGISTER_REQUEST request{};
    HANDLE done = nullptr;                  // set by the completion of a withdrawal
    std::atomic<bool> withdrawing = false;  // read by the completion on a system thread
    bool withdrawn = false;
  };

  void withdraw(Registration& registration) {
    if (registration.withdrawn || registration.instance == nullptr) return;
    registration.withdrawn = true;
    registration.withdrawing = true;
    if (DnsServiceDeRegister(&registration.request, nullptr) == DNS_REQUEST_PENDING)
      WaitForSingleObject(registration.done, WITHDRAW_WAIT_MS);
  }

  void forget(Registration& registration) {
    if (registration.instance) DnsServiceFreeInstance(registration.instance);
    if (registration.done) CloseHandle(registration.done);
    registrations_.remove_if([&](const Registration& r) { return &r == &registration; });
  }

  // Runs on a system thread, once for the registration and once for its withdrawal.
  static VOID WINAPI on_complete(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
    auto& registration = *static_cast<Registration*>(context);
    WindowsDnsSdResponder& self = *registration.owner;
    if (registration.withdrawing) {
      SetEvent(registration.done);
    } else if (self.notice_) {
      const std::string name =
          instance ? text_of(instance->pszInstanceName) + "." : registration.record.full_name();
      if (status == ERROR_SUCCESS)
        self.notice_("Advertised as " + name + " on host " + registration.record.host + " by " +
                     self.description());
      else
        self.notice_("Advertising " + name + " failed: error " + std::to_string(status));
    }
    if (instance) DnsServiceFreeInstance(instance);
  }

  ResponderNotice notice_;
  // A list keeps each registration at one address: the completions hold it.
  std::list<Registration> registrations_;
};

}  // namespace

Result<std::unique_ptr<MdnsResponder>> start_mdns_responder(const std::string&, ResponderNotice notice) {
  return std::unique_ptr<MdnsResponder>(std::make_unique<WindowsDnsSdResponder>(std::move(notice)));
}

}  // namespace kesto::platform
