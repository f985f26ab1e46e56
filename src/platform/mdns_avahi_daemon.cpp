// Registration through a running avahi-daemon over D-Bus: the daemon owns the
// multicast DNS sockets and already announces the host name and addresses.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>

#include <list>
#include <mutex>
#include <utility>

#include "platform/avahi_support.h"
#include "platform/mdns_avahi.h"

namespace kesto::platform {

namespace {

// Keeps the wanted services in a list of its own, so they outlive the connection to the daemon:
// each time a client reaches its running state, the services without entries are published through
// it. The poll lock guards the client and the list against the poll thread.
class AvahiDaemonResponder final : public MdnsResponder {
 public:
  explicit AvahiDaemonResponder(ResponderNotice notice) : notice_(std::move(notice)) {}

  // The thread is stopped before anything is freed, so no callback meets a half-destroyed
  // responder. Groups must go before the client, which would otherwise free them itself and leave
  // these pointers stale.
  ~AvahiDaemonResponder() override {
    if (poll_.valid()) poll_.stop();
    // Each free is a call the daemon answers after withdrawing the records.
    for (auto& registration : registrations_)
      if (registration.group) avahi_entry_group_free(registration.group);
    if (client_) avahi_client_free(client_);
  }

  Result<void> start() {
    if (!poll_.valid()) return failure("cannot create the mDNS event loop");
    int error = 0;
    // Without the no-fail flag this returns null when no daemon answers, which lets start report
    // the failure at once. The state callback can already run inside the call.
    client_ = avahi_client_new(poll_.api(), AvahiClientFlags(0), &AvahiDaemonResponder::on_client_state, this,
                               &error);
    if (!client_) return failure(std::string("avahi-daemon: ") + avahi_strerror(error));
    if (!poll_.start()) return failure("cannot start the mDNS responder thread");
    started_ = true;
    return {};
  }

  std::string description() const override { return "avahi-daemon"; }

  // Returns an error only when publishing was tried and refused, and then the record is dropped
  // again. If the client is not running, the record is kept and success is returned; a later
  // problem reaches the user as a notice.
  Result<void> register_service(const ServiceRecord& record) override {
    std::lock_guard guard(poll_);
    Registration& registration = registrations_.emplace_back(Registration{this, record, record.instance});
    if (client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) {
      if (auto added = publish(registration); !added) {
        forget(registration);
        return added;
      }
    }
    return {};
  }

  // Looks for the name as first registered, not the one a collision may have led to. Only the
  // first match is removed, and no match is not an error.
  void unregister_service(const std::string& full_name) override {
    std::lock_guard guard(poll_);
    for (auto& registration : registrations_) {
      if (registration.record.full_name() != full_name) continue;
      forget(registration);
      return;
    }
  }

 private:
  // The callback data of a group points here, so an element must outlive its group. A null group
  // means nothing has been published through the present client.
  struct Registration {
    AvahiDaemonResponder* owner;
    ServiceRecord record;
    std::string current_name;
    AvahiEntryGroup* group = nullptr;
  };

  void note(const std::string& line) const {
    if (notice_) notice_(line);
  }

  std::string full_name(const Registration& registration) const {
    return registration.current_name + "." + registration.record.type + "." + registration.record.domain;
  }

  // Needs a client. It gives the error of the latest failed operation, so it has to be read before
  // another call replaces it.
  std::string last_error() const { return avahi_strerror(avahi_client_errno(client_)); }

  // Frees the group while its callback data is still valid, then erases exactly this element,
  // found by address and not by name.
  void forget(Registration& registration) {
    if (registration.group) avahi_entry_group_free(registration.group);
    registrations_.remove_if([&](const Registration& r) { return &r == &registration; });
  }

  // Used for a first registration, after a rename and after the daemon returns. It creates a group
  // only if there is none, and expects an existing one to be empty.
  Result<void> publish(Registration& registration) {
    if (!registration.group)
      registration.group =
          avahi_entry_group_new(client_, &AvahiDaemonResponder::on_group_state, &registration);
    if (!registration.group) return failure("cannot register the service: " + last_error());
    const ServiceRecord& record = registration.record;
    const avahi::StringList txt = avahi::txt_list(record.txt);
    // No host given: the daemon's own host name, whose addresses it announces.
    int result = avahi_entry_group_add_service_strlst(registration.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                      AvahiPublishFlags(0), registration.current_name.c_str(),
                                                      record.type.c_str(), record.domain.c_str(), nullptr,
                                                      record.port, txt.get());
    // The daemon starts registering the entries at the commit; until then they only collect in the
    // group.
    if (result >= 0) result = avahi_entry_group_commit(registration.group);
    if (result < 0) return failure(std::string("cannot register the service: ") + avahi_strerror(result));
    return {};
  }

  void republish_all() {
    for (auto& registration : registrations_) {
      // Skips services whose entries are still in place, so repeated running states do not add
      // them twice.
      if (registration.group && !avahi_entry_group_is_empty(registration.group)) continue;
      if (auto added = publish(registration); !added) note("Not advertised on the network: " + added.error());
    }
  }

  // A client that lost its daemon stays failed: a new one, told to wait,
  // follows the daemon back, and publishing on its RUNNING state registers
  // the services again. Freeing the old client frees its groups.
  void follow_restart() {
    note("avahi-daemon stopped; the service is advertised again when it is back");
    // Freeing the client below also frees the groups. With the pointers cleared, publish makes new
    // groups on the new client instead of using freed ones.
    for (auto& registration : registrations_) registration.group = nullptr;
    avahi_client_free(std::exchange(client_, nullptr));
    // Set before the new client is made, because a daemon that is already back can bring the
    // running state inside avahi_client_new.
    waiting_for_daemon_ = true;
    int error = 0;
    // With this flag the client is created even while the daemon is away, and it connects once the
    // daemon appears.
    AvahiClient* client = avahi_client_new(poll_.api(), AVAHI_CLIENT_NO_FAIL,
                                           &AvahiDaemonResponder::on_client_state, this, &error);
    if (!client) {
      note(std::string("Not advertised on the network: avahi-daemon: ") + avahi_strerror(error));
      return;
    }
    client_ = client;
  }

  // Running publishes what is missing, while collision and registering empty the groups. The two
  // work as a pair: an emptied group is what republish_all looks for when the running state comes
  // round again.
  static void on_client_state(AvahiClient* client, AvahiClientState state, void* data) {
    auto* self = static_cast<AvahiDaemonResponder*>(data);
    // Called from inside avahi_client_new before client_ is set.
    self->client_ = client;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // Reading and clearing the flag together gives one notice per outage, and none at the
        // first start.
        if (std::exchange(self->waiting_for_daemon_, false))
          self->note("avahi-daemon is back; advertising the service again");
        self->republish_all();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is settling its host name; services follow once it holds.
        for (auto& registration : self->registrations_)
          if (registration.group) avahi_entry_group_reset(registration.group);
        break;
      case AVAHI_CLIENT_FAILURE:
        // A daemon that cannot be reached at start is not a failure: the choice falls elsewhere.
        if (!self->started_) break;
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
          // This frees the client that was passed in, so nothing after it may use that pointer.
          self->follow_restart();
        } else {
          // Other errors are only reported, and the client is kept.
          self->note("avahi-daemon failed: " + self->last_error());
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  static void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
    auto& registration = *static_cast<Registration*>(data);
    AvahiDaemonResponder& self = *registration.owner;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self.note("Advertised as " + self.full_name(registration) + " on host " +
                  avahi_client_get_host_name_fqdn(avahi_entry_group_get_client(group)) + ". by " +
                  self.description());
        break;
      case AVAHI_ENTRY_GROUP_COLLISION: {
        const std::string taken = self.full_name(registration);
        // Only current_name changes, for example from "Printer" to "Printer #2"; the record keeps
        // "Printer", by which unregister_service finds it.
        registration.current_name =
            avahi::take_string(avahi_alternative_service_name(registration.current_name.c_str()));
        self.note("The name " + taken + " is taken on the network; renamed to " +
                  self.full_name(registration));
        // Takes the refused entry out first; otherwise the commit would offer the old name again
        // along with the new one.
        avahi_entry_group_reset(group);
        if (auto added = self.publish(registration); !added)
          self.note("Not advertised on the network: " + added.error());
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        self.note("Advertising " + self.full_name(registration) + " failed: " + self.last_error());
        break;
      // Steps on the way to established, collision or failure, so there is nothing to report yet.
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  ResponderNotice notice_;
  avahi::ThreadedPoll poll_;
  AvahiClient* client_ = nullptr;
  bool started_ = false;
  bool waiting_for_daemon_ = false;  // the daemon went away; say so when it is back
  // A list keeps each registration at one address: the group callbacks hold it.
  std::list<Registration> registrations_;
};

}  // namespace

Result<std::unique_ptr<MdnsResponder>> start_avahi_daemon_responder(ResponderNotice notice) {
  auto responder = std::make_unique<AvahiDaemonResponder>(std::move(notice));
  // A failed start destroys the responder here, and the caller gets only the error text.
  if (auto started = responder->start(); !started) return failure(started.error());
  return std::unique_ptr<MdnsResponder>(std::move(responder));
}

}  // namespace kesto::platform
