// The two responders of the Linux side, one implementation over two Avahi
// front ends: registration through a running avahi-daemon over D-Bus (the
// daemon owns the multicast DNS sockets and announces its own host name and
// addresses), and Avahi's embeddable core inside this process, for machines
// where no daemon runs (it probes and announces a host name of our own and
// follows the interfaces' addresses by itself).
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <list>
#include <mutex>
#include <utility>

#include "platform/avahi_support.h"
#include "platform/mdns_avahi.h"

namespace kesto::platform {

namespace {

// The two front ends differ in the names of their calls, in how a context is
// made, and in the states it goes through (AvahiResponder<Api>::start and
// on_context_state are written once for each).
struct DaemonApi {
  using Context = AvahiClient;
  using ContextState = AvahiClientState;
  using Group = AvahiEntryGroup;
  static constexpr auto context_free = avahi_client_free;
  static constexpr auto group_free = avahi_entry_group_free;
  static constexpr auto group_reset = avahi_entry_group_reset;
  static constexpr auto group_commit = avahi_entry_group_commit;
  static constexpr auto group_is_empty = avahi_entry_group_is_empty;

  static std::string description() { return "avahi-daemon"; }
  static bool is_running(Context* client) { return avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING; }
  static std::string error_text(Context* client) { return avahi_strerror(avahi_client_errno(client)); }
  static std::string host_name_fqdn(Context* client) { return avahi_client_get_host_name_fqdn(client); }

  template <void (*Handler)(AvahiEntryGroupState, void*)>
  static Group* group_new(Context* client, void* data) {
    return avahi_entry_group_new(
        client, [](AvahiEntryGroup*, AvahiEntryGroupState state, void* d) { Handler(state, d); }, data);
  }

  // No host given: the daemon's own host name, whose addresses it announces.
  static int add_service(Context*, Group* group, const ServiceRecord& record, const std::string& name,
                         AvahiStringList* txt) {
    return avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                AvahiPublishFlags(0), name.c_str(), record.type.c_str(),
                                                record.domain.c_str(), nullptr, record.port, txt);
  }
};

struct CoreApi {
  using Context = AvahiServer;
  using ContextState = AvahiServerState;
  using Group = AvahiSEntryGroup;
  static constexpr auto context_free = avahi_server_free;
  static constexpr auto group_free = avahi_s_entry_group_free;
  static constexpr auto group_reset = avahi_s_entry_group_reset;
  static constexpr auto group_commit = avahi_s_entry_group_commit;
  static constexpr auto group_is_empty = avahi_s_entry_group_is_empty;

  static std::string description() { return "the in-process Avahi responder"; }
  static bool is_running(Context* server) { return avahi_server_get_state(server) == AVAHI_SERVER_RUNNING; }
  static std::string error_text(Context* server) { return avahi_strerror(avahi_server_errno(server)); }
  static std::string host_name_fqdn(Context* server) { return avahi_server_get_host_name_fqdn(server); }

  template <void (*Handler)(AvahiEntryGroupState, void*)>
  static Group* group_new(Context* server, void* data) {
    return avahi_s_entry_group_new(
        server,
        [](AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* d) { Handler(state, d); },
        data);
  }

  // No host given: the service points at this responder's own host name.
  static int add_service(Context* server, Group* group, const ServiceRecord& record, const std::string& name,
                         AvahiStringList* txt) {
    return avahi_server_add_service_strlst(server, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                           AvahiPublishFlags(0), name.c_str(), record.type.c_str(),
                                           record.domain.c_str(), nullptr, record.port, txt);
  }
};

// The core logs every interface and probe on the standard error stream; what
// matters to the user arrives as notices instead.
void drop_core_log(AvahiLogLevel, const char*) {}

// Every Avahi object of one responder lives on its poll thread: callbacks run
// there with the poll lock held, and calls from other threads take that lock.
template <class Api>
class AvahiResponder final : public MdnsResponder {
 public:
  explicit AvahiResponder(ResponderNotice notice) : notice_(std::move(notice)) {}

  ~AvahiResponder() override {
    if (poll_.valid()) poll_.stop();
    // Freeing a group withdraws its records (the daemon answers once they are
    // withdrawn; the core queues goodbye packets, and freeing the server
    // flushes every interface's queue before closing the sockets).
    for (auto& registration : registrations_)
      if (registration.group) Api::group_free(registration.group);
    if (context_) Api::context_free(context_);
  }

  Result<void> start(const std::string& host_label);

  std::string description() const override { return Api::description(); }

  Result<void> register_service(const ServiceRecord& record) override {
    std::lock_guard guard(poll_);
    Registration& registration = registrations_.emplace_back(Registration{this, record, record.instance});
    if (context_ && Api::is_running(context_)) {
      if (auto added = publish(registration); !added) {
        forget(registration);
        return added;
      }
    }
    return {};
  }

  void unregister_service(const std::string& full_name) override {
    std::lock_guard guard(poll_);
    for (auto& registration : registrations_) {
      if (registration.record.full_name() != full_name) continue;
      forget(registration);
      return;
    }
  }

 private:
  struct Registration {
    AvahiResponder* owner;
    ServiceRecord record;
    std::string current_name;
    typename Api::Group* group = nullptr;
  };

  void note(const std::string& line) const {
    if (notice_) notice_(line);
  }

  std::string full_name(const Registration& registration) const {
    return registration.current_name + "." + registration.record.type + "." + registration.record.domain;
  }

  void forget(Registration& registration) {
    if (registration.group) Api::group_free(registration.group);
    registrations_.remove_if([&](const Registration& r) { return &r == &registration; });
  }

  Result<void> publish(Registration& registration) {
    if (!registration.group)
      registration.group = Api::template group_new<&AvahiResponder::on_group_state>(context_, &registration);
    if (!registration.group) return failure("cannot register the service: " + Api::error_text(context_));
    const avahi::StringList txt = avahi::txt_list(registration.record.txt);
    int result = Api::add_service(context_, registration.group, registration.record,
                                  registration.current_name, txt.get());
    if (result >= 0) result = Api::group_commit(registration.group);
    if (result < 0) return failure(std::string("cannot register the service: ") + avahi_strerror(result));
    return {};
  }

  void republish_all() {
    for (auto& registration : registrations_) {
      if (registration.group && !Api::group_is_empty(registration.group)) continue;
      if (auto added = publish(registration); !added) note("Not advertised on the network: " + added.error());
    }
  }

  // Host records are being probed again; services follow once they hold.
  void reset_groups() {
    for (auto& registration : registrations_)
      if (registration.group) Api::group_reset(registration.group);
  }

  void follow_restart();

  static void on_context_state(typename Api::Context* context, typename Api::ContextState state, void* data);

  static void on_group_state(AvahiEntryGroupState state, void* data) {
    auto& registration = *static_cast<Registration*>(data);
    AvahiResponder& self = *registration.owner;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self.note("Advertised as " + self.full_name(registration) + " on host " +
                  Api::host_name_fqdn(self.context_) + ". by " + self.description());
        break;
      case AVAHI_ENTRY_GROUP_COLLISION: {
        const std::string taken = self.full_name(registration);
        registration.current_name =
            avahi::take_string(avahi_alternative_service_name(registration.current_name.c_str()));
        self.note("The name " + taken + " is taken on the network; renamed to " +
                  self.full_name(registration));
        Api::group_reset(registration.group);
        if (auto added = self.publish(registration); !added)
          self.note("Not advertised on the network: " + added.error());
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        self.note("Advertising " + self.full_name(registration) +
                  " failed: " + Api::error_text(self.context_));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  ResponderNotice notice_;
  avahi::ThreadedPoll poll_;
  typename Api::Context* context_ = nullptr;
  bool started_ = false;
  bool waiting_for_daemon_ = false;  // the daemon went away; say so when it is back
  // A list keeps each registration at one address: the group callbacks hold it.
  std::list<Registration> registrations_;
};

template <>
void AvahiResponder<DaemonApi>::on_context_state(AvahiClient* client, AvahiClientState state, void* data);

// A client that lost its daemon stays failed: a new one, told to wait, follows
// the daemon back, and publishing on its RUNNING state registers the services
// again. Freeing the old client frees its groups.
template <>
void AvahiResponder<DaemonApi>::follow_restart() {
  note("avahi-daemon stopped; the service is advertised again when it is back");
  for (auto& registration : registrations_) registration.group = nullptr;
  avahi_client_free(std::exchange(context_, nullptr));
  waiting_for_daemon_ = true;
  int error = 0;
  AvahiClient* client =
      avahi_client_new(poll_.api(), AVAHI_CLIENT_NO_FAIL, &AvahiResponder::on_context_state, this, &error);
  if (!client) {
    note(std::string("Not advertised on the network: avahi-daemon: ") + avahi_strerror(error));
    return;
  }
  context_ = client;
}

template <>
void AvahiResponder<DaemonApi>::on_context_state(AvahiClient* client, AvahiClientState state, void* data) {
  auto* self = static_cast<AvahiResponder*>(data);
  // Called from inside avahi_client_new before context_ is set.
  self->context_ = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      if (std::exchange(self->waiting_for_daemon_, false))
        self->note("avahi-daemon is back; advertising the service again");
      self->republish_all();
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon is settling its host name; services follow once it holds.
      self->reset_groups();
      break;
    case AVAHI_CLIENT_FAILURE:
      // A daemon that cannot be reached at start is not a failure: the choice falls elsewhere.
      if (!self->started_) break;
      if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
        self->follow_restart();
      } else {
        self->note("avahi-daemon failed: " + DaemonApi::error_text(client));
      }
      break;
    case AVAHI_CLIENT_CONNECTING:
      break;
  }
}

template <>
void AvahiResponder<CoreApi>::on_context_state(AvahiServer* server, AvahiServerState state, void* data) {
  auto* self = static_cast<AvahiResponder*>(data);
  // Called from inside avahi_server_new before context_ is set.
  self->context_ = server;
  switch (state) {
    case AVAHI_SERVER_RUNNING:
      self->republish_all();
      break;
    case AVAHI_SERVER_COLLISION: {
      const std::string taken = avahi_server_get_host_name(server);
      const std::string next = avahi::take_string(avahi_alternative_host_name(taken.c_str()));
      self->note("The host name " + taken + ".local. is taken on the network; using " + next + ".local.");
      avahi_server_set_host_name(server, next.c_str());
      self->reset_groups();
      break;
    }
    case AVAHI_SERVER_REGISTERING:
      self->reset_groups();
      break;
    case AVAHI_SERVER_FAILURE:
      self->note("The mDNS responder failed: " + CoreApi::error_text(server));
      break;
    case AVAHI_SERVER_INVALID:
      break;
  }
}

// The daemon serves only when it answers now; the host name is the daemon's own.
template <>
Result<void> AvahiResponder<DaemonApi>::start(const std::string&) {
  if (!poll_.valid()) return failure("cannot create the mDNS event loop");
  int error = 0;
  context_ =
      avahi_client_new(poll_.api(), AvahiClientFlags(0), &AvahiResponder::on_context_state, this, &error);
  if (!context_) return failure(std::string("avahi-daemon: ") + avahi_strerror(error));
  // Set before the poll thread exists, whose callbacks read it.
  started_ = true;
  if (!poll_.start()) return failure("cannot start the mDNS responder thread");
  return {};
}

template <>
Result<void> AvahiResponder<CoreApi>::start(const std::string& host_label) {
  if (!poll_.valid()) return failure("cannot create the mDNS event loop");
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.host_name = avahi_strdup(host_label.c_str());
  config.publish_workstation = 0;
  config.publish_hinfo = 0;
  config.publish_domain = 0;
  int error = 0;
  context_ = avahi_server_new(poll_.api(), &config, &AvahiResponder::on_context_state, this, &error);
  avahi_server_config_free(&config);
  if (!context_) return failure(std::string("cannot start the mDNS responder: ") + avahi_strerror(error));
  started_ = true;  // before the poll thread exists, as for the daemon's client
  if (!poll_.start()) return failure("cannot start the mDNS responder thread");
  return {};
}

template <class Api>
Result<std::unique_ptr<MdnsResponder>> start_responder(const std::string& host_label,
                                                       ResponderNotice notice) {
  auto responder = std::make_unique<AvahiResponder<Api>>(std::move(notice));
  if (auto started = responder->start(host_label); !started) return failure(started.error());
  return std::unique_ptr<MdnsResponder>(std::move(responder));
}

}  // namespace

Result<std::unique_ptr<MdnsResponder>> start_avahi_daemon_responder(ResponderNotice notice) {
  return start_responder<DaemonApi>("", std::move(notice));
}

Result<std::unique_ptr<MdnsResponder>> start_avahi_core_responder(const std::string& host_label,
                                                                  ResponderNotice notice) {
  avahi_set_log_function(drop_core_log);
  return start_responder<CoreApi>(host_label, std::move(notice));
}

}  // namespace kesto::platform
