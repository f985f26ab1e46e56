// Finding receivers on the LAN by their DNS-SD advertisement, for senders.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/mdns_browser.h"

namespace kesto {

struct FoundReceiver {
  std::string name;   // the TXT "name": the receiver name as its user typed it
  std::string label;  // the instance name
  std::string host;
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
};

// The receivers among the services found; the name falls back to the
// instance label when the TXT record has none.
std::vector<FoundReceiver> receivers_from(const std::vector<platform::FoundService>& services);

// Browses for `duration` and returns the receivers still there at its end.
[[nodiscard]] Result<std::vector<FoundReceiver>> browse_receivers(std::chrono::milliseconds duration);

// The receiver whose name, else whose label, is `wanted`.
std::optional<FoundReceiver> find_receiver(const std::vector<FoundReceiver>& receivers,
                                           std::string_view wanted);

// "Office PC: host Office-PC.local., addresses 10.0.0.5, port 5960"
std::string receiver_line(const FoundReceiver& receiver);

}  // namespace kesto
