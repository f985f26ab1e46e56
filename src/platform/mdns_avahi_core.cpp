// Avahi's embeddable core as this process's own multicast DNS responder, for
// machines where no avahi-daemon runs. It probes and announces its own host
// name, and follows the interfaces' addresses by itself.
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <list>
#include <mutex>

#include "platform/avahi_support.h"
#include "platform/mdns_avahi.h"

namespace kesto::platform {

namespace {

// The core logs every interface and probe on the standard error stream; what
// matters to the user arrives as notices instead.
void drop_core_log(AvahiLogLevel, const char*) {}

// The poll thread runs the Avahi callbacks with the poll lock held, and the public calls take the
// same lock, so server_ and registrations_ are touched by one thread at a time. Services are
// published when the server reaches its running state, not necessarily when they are registered.
class AvahiCoreResponder final : public MdnsResponder {
 public:
  explicit AvahiCoreResponder(ResponderNotice notice) : notice_(std::move(notice)) {}

  // Stopping the thread comes first, so no callback can walk the list or use the server while both
  // are being torn down. Groups go before the server because freeing the server releases whatever
  // groups it still has.
  ~AvahiCoreResponder() override {
    if (poll_.valid()) poll_.stop();
    // Freeing the groups queues their goodbye packets; freeing the server
    // flushes every interface's queue before closing the sockets.
    for (auto& registration : registrations_)
      if (registration.group) avahi_s_entry_group_free(registration.group);
    if (server_) avahi_server_free(server_);
  }

  Result<void> start(const std::string& host_label) {
    if (!poll_.valid()) return failure("cannot create the mDNS event loop");
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // Duplicated with Avahi's allocator because avahi_server_config_free releases the string.
    config.host_name = avahi_strdup(host_label.c_str());
    config.publish_workstation = 0;
    config.publish_hinfo = 0;
    config.publish_domain = 0;
    int error = 0;
    server_ = avahi_server_new(poll_.api(), &config, &AvahiCoreResponder::on_server_state, this, &error);
    // The server keeps its own copy of the configuration, so this one is freed whether or not the
    // server was made.
    avahi_server_config_free(&config);
    if (!server_) return failure(std::string("cannot start the mDNS responder: ") + avahi_strerror(error));
    if (!poll_.start()) return failure("cannot start the mDNS responder thread");
    return {};
  }

  std::string description() const override { return "the in-process Avahi responder"; }

  // Success does not yet mean the service is visible: while the server is still probing its host
  // name the record only waits in the list, and republish_all picks it up later. Needs a
  // successful start, since server_ is used unchecked.
  Result<void> register_service(const ServiceRecord& record) override {
    std::lock_guard guard(poll_);
    // Stored before publishing because the group callback is given the address of the list
    // element.
    Registration& registration = registrations_.emplace_back(Registration{this, record, record.instance});
    if (avahi_server_get_state(server_) == AVAHI_SERVER_RUNNING) {
      if (auto added = publish(registration); !added) {
        forget(registration);
        return added;
      }
    }
    return {};
  }

  // Compares the name in the original record, so a service renamed after a collision is still
  // found under the name it was registered with. An unknown name changes nothing, and of several
  // equal ones only the first goes.
  void unregister_service(const std::string& full_name) override {
    std::lock_guard guard(poll_);
    for (auto& registration : registrations_) {
      if (registration.record.full_name() != full_name) continue;
      // This erases the element the loop stands on, so the loop must end here.
      forget(registration);
      return;
    }
  }

 private:
  // The record stays as the caller gave it, while current_name follows renames. The group is null
  // until the first publish.
  struct Registration {
    AvahiCoreResponder* owner;
    ServiceRecord record;
    std::string current_name;
    AvahiSEntryGroup* group = nullptr;
  };


  // An empty notice is allowed and drops the line. Lines can be sent from callbacks under the poll
  // lock, so a notice must not wait for a thread that needs that lock.
  void note(const std::string& line) const {
    if (notice_) notice_(line);
  }

  std::string full_name(const Registration& registration) const {
    return registration.current_name + "." + registration.record.type + "." + registration.record.domain;
  }

  // The group is freed first because its callback data points at the element about to be erased.
  // Matching by address spares another registration with the same contents.
  void forget(Registration& registration) {
    if (registration.group) avahi_s_entry_group_free(registration.group);
    registrations_.remove_if([&](const Registration& r) { return &r == &registration; });
  }

  // Makes the group on first use and reuses it after a reset. The caller must hold the poll lock
  // or be in a callback, and the group must be empty.
  Result<void> publish(Registration& registration) {
    if (!registration.group)
      registration.group =
          avahi_s_entry_group_new(server_, &AvahiCoreResponder::on_group_state, &registration);
    if (!registration.group)
      return failure(std::string("cannot register the service: ") +
                     avahi_strerror(avahi_server_errno(server_)));
    const ServiceRecord& record = registration.record;
    const avahi::StringList txt = avahi::txt_list(record.txt);
    // No host given: the service points at this responder's own host name.
    int result = avahi_server_add_service_strlst(server_, registration.group, AVAHI_IF_UNSPEC,
                                                 AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                 registration.current_name.c_str(), record.type.c_str(),
                                                 record.domain.c_str(), nullptr, record.port, txt.get());
    // Entries are announced only after the commit, which is skipped when adding failed so that the
    // first error is the one reported.
    if (result >= 0) result = avahi_s_entry_group_commit(registration.group);
    if (result < 0) return failure(std::string("cannot register the service: ") + avahi_strerror(result));
    return {};
  }

  void republish_all() {
    for (auto& registration : registrations_) {
      // A group with entries is still registered, and publishing it again would add the service
      // twice. Groups emptied by a reset, and registrations without one, go on.
      if (registration.group && !avahi_s_entry_group_is_empty(registration.group)) continue;
      if (auto added = publish(registration); !added) note("Not advertised on the network: " + added.error());
    }
  }

  static void on_server_state(AvahiServer* server, AvahiServerState state, void* data) {
    auto* self = static_cast<AvahiCoreResponder*>(data);
    // Called from inside avahi_server_new before server_ is set.
    self->server_ = server;
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        self->republish_all();
        break;
      case AVAHI_SERVER_COLLISION: {
        // Copied, because setting the new host name below replaces the server's own string.
        const std::string taken = avahi_server_get_host_name(server);
        // For example, "printer" becomes "printer-2".
        const std::string next = avahi::take_string(avahi_alternative_host_name(taken.c_str()));
        self->note("The host name " + taken + ".local. is taken on the network; using " + next + ".local.");
        avahi_server_set_host_name(server, next.c_str());
        [[fallthrough]];
      }
      case AVAHI_SERVER_REGISTERING:
        // Host records are being probed again; services follow once they hold.
        for (auto& registration : self->registrations_)
          if (registration.group) avahi_s_entry_group_reset(registration.group);
        break;
      case AVAHI_SERVER_FAILURE:
        self->note(std::string("The mDNS responder failed: ") + avahi_strerror(avahi_server_errno(server)));
        break;
      case AVAHI_SERVER_INVALID:
        break;
    }
  }

  // The data pointer is the Registration that publish passed when it made the group.
  static void on_group_state(AvahiServer* server, AvahiSEntryGroup*, AvahiEntryGroupState state, void* data) {
    auto& registration = *static_cast<Registration*>(data);
    AvahiCoreResponder& self = *registration.owner;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self.note("Advertised as " + self.full_name(registration) + " on host " +
                  avahi_server_get_host_name_fqdn(server) + ". by " + self.description());
        break;
      case AVAHI_ENTRY_GROUP_COLLISION: {
        const std::string taken = self.full_name(registration);
        // "Printer" becomes "Printer #2", and after another collision "Printer #3", because each
        // step starts from the current name.
        registration.current_name =
            avahi::take_string(avahi_alternative_service_name(registration.current_name.c_str()));
        self.note("The name " + taken + " is taken on the network; renamed to " +
                  self.full_name(registration));
        // Empties the group but keeps it, so publish adds the new name without the colliding entry
        // beside it.
        avahi_s_entry_group_reset(registration.group);
        if (auto added = self.publish(registration); !added)
          self.note("Not advertised on the network: " + added.error());
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        self.note("Advertising " + self.full_name(registration) +
                  " failed: " + avahi_strerror(avahi_server_errno(server)));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  ResponderNotice notice_;
  avahi::ThreadedPoll poll_;
  AvahiServer* server_ = nullptr;
  // A list keeps each registration at one address: the group callbacks hold it.
  std::list<Registration> registrations_;
};

}  // namespace

Result<std::unique_ptr<MdnsResponder>> start_avahi_core_responder(const std::string& host_label,
                                                                  ResponderNotice notice) {
  // Set before the server exists so that its startup messages are dropped too. The setting holds
  // for the whole process.
  avahi_set_log_function(drop_core_log);
  auto responder = std::make_unique<AvahiCoreResponder>(std::move(notice));
  // On failure the responder's destructor releases whatever start had already made.
  if (auto started = responder->start(host_label); !started) return failure(started.error());
  return std::unique_ptr<MdnsResponder>(std::move(responder));
}

}  // namespace kesto::platform
