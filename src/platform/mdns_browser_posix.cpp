// Browsing through avahi-daemon when it runs, else with Avahi's core in this
// process (listening only: it publishes nothing of its own).
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "platform/avahi_support.h"
#include "platform/mdns_browser.h"

namespace kesto::platform {

namespace {

// A link-local IPv6 address is usable only with its interface: "fe80::1%eth0".
std::string address_text(const AvahiAddress& address, AvahiIfIndex interface) {
  char text[AVAHI_ADDRESS_STR_MAX];
  avahi_address_snprint(text, sizeof text, &address);
  std::string out = text;
  char name[IF_NAMESIZE];
  // Only the "fe80:" prefix counts as link-local here. An IPv4 or other IPv6 address is returned
  // as printed, without an interface suffix.
  const bool link_local = address.proto == AVAHI_PROTO_INET6 && out.starts_with("fe80:");
  // The unspecified interface is negative and must be ruled out before the cast to unsigned. When
  // the index has no name (any more), the address goes out without its suffix.
  if (link_local && interface >= 0 && if_indextoname(static_cast<unsigned>(interface), name))
    out += "%" + std::string(name);
  return out;
}

std::vector<std::pair<std::string, std::string>> txt_pairs(AvahiStringList* list) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (; list; list = avahi_string_list_get_next(list)) {
    char* key = nullptr;
    char* value = nullptr;
    // An entry that cannot be split is skipped and the rest still count. For an entry without "=",
    // Avahi leaves `value` null, and take_string() is handed that null.
    if (avahi_string_list_get_pair(list, &key, &value, nullptr) < 0) continue;
    pairs.emplace_back(avahi::take_string(key), avahi::take_string(value));
  }
  return pairs;
}

// The two Avahi front ends differ only in the names of their calls.
struct DaemonApi {
  using Context = AvahiClient;
  using Browser = AvahiServiceBrowser;
  using Resolver = AvahiServiceResolver;
  static constexpr auto browser_new = avahi_service_browser_new;
  static constexpr auto browser_free = avahi_service_browser_free;
  static constexpr auto resolver_new = avahi_service_resolver_new;
  static constexpr auto resolver_free = avahi_service_resolver_free;
};

// Browse compiles against either struct, so a call added to one needs a counterpart of the same
// name and a matching signature in the other.
struct CoreApi {
  using Context = AvahiServer;
  using Browser = AvahiSServiceBrowser;
  using Resolver = AvahiSServiceResolver;
  static constexpr auto browser_new = avahi_s_service_browser_new;
  static constexpr auto browser_free = avahi_s_service_browser_free;
  static constexpr auto resolver_new = avahi_s_service_resolver_new;
  static constexpr auto resolver_free = avahi_s_service_resolver_free;
};

// Everything runs on the poll thread until stop(), and is read after it.
template <class Api>
class Browse {
 public:
  Browse(typename Api::Context* context, const std::string& type, const std::string& domain)
      : context_(context) {
    browser_ = Api::browser_new(context, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), domain.c_str(),
                                AvahiLookupFlags(0), &Browse::on_browse, this);
  }
  // Avahi holds this object's address as callback data, and a copy would free the same browser and
  // resolvers a second time.
  Browse(const Browse&) = delete;
  Browse& operator=(const Browse&) = delete;
  // Frees only the resolvers that have not reported yet, since on_resolve() takes out the finished
  // ones. The context must still be alive here, because freeing it first would take the browser
  // and resolvers with it.
  ~Browse() {
    for (auto* resolver : resolvers_) Api::resolver_free(resolver);
    if (browser_) Api::browser_free(browser_);
  }

  bool started() const { return browser_ != nullptr; }

  // An instance needs both a resolved entry and a current presence: one that resolved and then
  // left is dropped, and so is one still there but unresolved. The map's key order gives the
  // ordering by instance name.
  std::vector<FoundService> found() const {
    std::vector<FoundService> out;
    for (const auto& [instance, service] : found_)
      if (present_.contains(instance)) out.push_back(service);
    return out;
  }

 private:
  static void on_browse(typename Api::Browser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* data) {
    auto& self = *static_cast<Browse*>(data);
    if (event == AVAHI_BROWSER_NEW) {
      // Seen on interface 2 over IPv4 and IPv6, "Office-PC" holds two pairs and starts two
      // resolvers. Losing the IPv6 pair leaves one, so it still counts as present.
      self.present_[name].insert({interface, protocol});
      auto* resolver = Api::resolver_new(self.context_, interface, protocol, name, type, domain,
                                         AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &Browse::on_resolve, data);
      if (resolver) self.resolvers_.insert(resolver);
    } else if (event == AVAHI_BROWSER_REMOVE) {
      // Gone only when it has left every interface and protocol it was seen on.
      auto present = self.present_.find(name);
      if (present == self.present_.end()) return;
      present->second.erase({interface, protocol});
      if (present->second.empty()) self.present_.erase(present);
    }
  }

  static void on_resolve(typename Api::Resolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char*, const char*,
                         const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* data) {
    auto& self = *static_cast<Browse*>(data);
    if (event == AVAHI_RESOLVER_FOUND) {
      // All resolvers of an instance share this entry: host, port and TXT come from the latest
      // answer, while addresses accumulate.
      FoundService& service = self.found_[name];
      service.instance = name;
      service.host = std::string(host) + ".";
      service.port = port;
      service.txt = txt_pairs(txt);
      const std::string text = address_text(*address, interface);
      auto& addresses = service.addresses;
      if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
        // IPv4 first: it is what a sender on the same LAN reaches most surely.
        auto at = address->proto == AVAHI_PROTO_INET
                      ? std::find_if(addresses.begin(), addresses.end(),
                                     [](const std::string& a) { return a.find(':') != std::string::npos; })
                      : addresses.end();
        addresses.insert(at, text);
      }
    }
    // A resolver serves for one event, found or failed. It must leave the set before it is freed,
    // or the destructor would free it again.
    self.resolvers_.erase(resolver);
    Api::resolver_free(resolver);
  }

  typename Api::Context* context_;
  typename Api::Browser* browser_ = nullptr;
  std::set<typename Api::Resolver*> resolvers_;
  std::map<std::string, std::set<std::pair<AvahiIfIndex, AvahiProtocol>>> present_;  // by instance
  // Entries stay when an instance leaves; present_ decides what is reported.
  std::map<std::string, FoundService> found_;                                        // resolved, by instance
};

void drop_core_log(AvahiLogLevel, const char*) {}

struct ClientFree {
  void operator()(AvahiClient* client) const { avahi_client_free(client); }
};
struct ServerFree {
  void operator()(AvahiServer* server) const { avahi_server_free(server); }
};

// `browse` is built before the poll thread starts and read after it stops, which is why its maps
// need no lock. It is also destroyed before the caller's context, on the early returns too.
template <class Api, class Context>
Result<std::vector<FoundService>> run_browse(avahi::ThreadedPoll& poll, Context& context,
                                             const std::string& type, const std::string& domain,
                                             std::chrono::milliseconds duration) {
  Browse<Api> browse(context.get(), type, domain);
  if (!browse.started()) return failure("cannot browse for " + type + "." + domain);
  if (!poll.start()) return failure("cannot start the mDNS browsing thread");
  // Blocks the caller for the whole duration. This time covers resolving as well, so an instance
  // whose answer comes later is left out.
  std::this_thread::sleep_for(duration);
  poll.stop();
  return browse.found();
}

}  // namespace

Result<std::vector<FoundService>> browse_services(const std::string& type, const std::string& domain,
                                                  std::chrono::milliseconds duration) {
  // Declared before the client and the server so that it is destroyed after them: both use its API
  // until they are freed.
  avahi::ThreadedPoll poll;
  if (!poll.valid()) return failure("cannot create the mDNS event loop");

  int error = 0;
  // Without the no-fail flag, creation returns null when no daemon can be reached, and that
  // selects the fallback below.
  std::unique_ptr<AvahiClient, ClientFree> client(avahi_client_new(
      poll.api(), AvahiClientFlags(0), [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error));
  // Once a client exists its result is final: a browse that fails through the daemon is not tried
  // again with the core.
  if (client) return run_browse<DaemonApi>(poll, client, type, domain, duration);

  // Avahi's log function is process-wide, and it is replaced before the server is created so that
  // start-up messages are dropped too.
  avahi_set_log_function(drop_core_log);
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.disable_publishing = 1;
  config.publish_workstation = 0;
  std::unique_ptr<AvahiServer, ServerFree> server(avahi_server_new(
      poll.api(), &config, [](AvahiServer*, AvahiServerState, void*) {}, nullptr, &error));
  // The server keeps its own copy of the configuration, so this one is freed whether or not
  // creation succeeded.
  avahi_server_config_free(&config);
  if (!server) return failure(std::string("cannot start mDNS browsing: ") + avahi_strerror(error));
  return run_browse<CoreApi>(poll, server, type, domain, duration);
}

}  // namespace kesto::platform
