// The two responders of the Linux side: registration through a running
// avahi-daemon, and Avahi's embeddable core inside this process.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "platform/mdns_responder.h"

namespace kesto::platform {

// Fails when no avahi-daemon answers on the system bus.
[[nodiscard]] Result<std::unique_ptr<MdnsResponder>> start_avahi_daemon_responder(ResponderNotice notice);

// A responder of our own on the multicast DNS sockets, announcing
// "{host_label}.local." with the addresses of every interface.
[[nodiscard]] Result<std::unique_ptr<MdnsResponder>> start_avahi_core_responder(const std::string& host_label,
                                                                                ResponderNotice notice);

}  // namespace kesto::platform
