// The multicast DNS service responder: announces DNS-SD services on the LAN and
// answers the queries for them from threads of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kesto::platform {

// One DNS-SD service as it is asked for; the responder announces the
// addresses of every interface itself.
struct ServiceRecord {
  std::string instance;  // a single DNS label, at most 63 bytes
  std::string type;      // "_service._tcp"
  std::string domain;    // "local."
  std::string host;      // "{label}.local."; a responder with a host name of its own announces that
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in announcement order

  // "{instance}.{type}.{domain}"; instances from labels hold no dots to escape.
  std::string full_name() const { return instance + "." + type + "." + domain; }
};

// Called from the responder's own thread with one line about what happened to a
// registration (established, renamed after a conflict, failed).
using ResponderNotice = std::function<void(const std::string& line)>;

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;  // shuts the responder down

  // Which responder serves, for log lines ("avahi-daemon", ...).
  virtual std::string description() const = 0;

  // Registers one service; probing and announcing go on in the background and
  // are reported through the notice handler given at start.
  [[nodiscard]] virtual Result<void> register_service(const ServiceRecord& record) = 0;

  // Withdraws a registered service by its full name as it was asked for. Its
  // goodbye packets are on the network once the responder is destroyed.
  virtual void unregister_service(const std::string& full_name) = 0;
};

// Starts the responder for this process: the system's own where one runs,
// else one of our own that takes `host_label` as its host name.
[[nodiscard]] Result<std::unique_ptr<MdnsResponder>> start_mdns_responder(const std::string& host_label,
                                                                          ResponderNotice notice);

}  // namespace kesto::platform
