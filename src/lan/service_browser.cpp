/*
 * Browses for the service type that receivers announce and converts the answers into values a
 * sender can search or print. Lookup and formatting work on those values alone, without the
 * network.
 */
#include "lan/service_browser.h"

#include <algorithm>

#include "lan/service_advert.h"

namespace kesto {

std::vector<FoundReceiver> receivers_from(const std::vector<platform::FoundService>& services) {
  std::vector<FoundReceiver> receivers;
  for (const auto& service : services) {
    FoundReceiver receiver{service.instance, service.instance, service.host, service.addresses, service.port};
    // If the key repeats, the last value wins; an empty value also replaces the label.
    for (const auto& [key, value] : service.txt)
      if (key == "name") receiver.name = value;
    receivers.push_back(std::move(receiver));
  }
  return receivers;
}

Result<std::vector<FoundReceiver>> browse_receivers(std::chrono::milliseconds duration) {
  auto services = platform::browse_services(SERVICE_TYPE, SERVICE_DOMAIN, duration);
  if (!services) return failure(services.error());
  return receivers_from(*services);
}

std::optional<FoundReceiver> find_receiver(const std::vector<FoundReceiver>& receivers,
                                           std::string_view wanted) {
  // The whole list is searched by name before any label is tried, so a name match further down
  // beats an earlier label match. Comparison is exact, and the first of several equal matches is
  // returned.
  for (auto field : {&FoundReceiver::name, &FoundReceiver::label}) {
    auto match = std::find_if(receivers.begin(), receivers.end(),
                              [&](const FoundReceiver& receiver) { return receiver.*field == wanted; });
    if (match != receivers.end()) return *match;
  }
  return std::nullopt;
}

std::string receiver_line(const FoundReceiver& receiver) {
  std::string addresses;
  for (const auto& address : receiver.addresses) addresses += (addresses.empty() ? "" : " ") + address;
  if (addresses.empty()) addresses = "none";
  return receiver.name + ": host " + receiver.host + ", addresses " + addresses + ", port " +
         std::to_string(receiver.port);
}

}  // namespace kesto
