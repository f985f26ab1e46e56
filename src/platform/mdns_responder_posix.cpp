// One multicast DNS responder per machine: two stacks on UDP 5353 answer
// unreliably, so a running avahi-daemon serves when there is one, and only
// where none runs does the process bring its own.
#include "platform/mdns_avahi.h"
#include "platform/mdns_responder.h"

namespace kesto::platform {

Result<std::unique_ptr<MdnsResponder>> start_mdns_responder(const std::string& host_label,
                                                            ResponderNotice notice) {
  if (auto daemon = start_avahi_daemon_responder(notice)) return daemon;
  return start_avahi_core_responder(host_label, std::move(notice));
}

}  // namespace kesto::platform
