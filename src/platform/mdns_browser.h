// Finding DNS-SD services on the LAN: browse for a type for a while and
// resolve every instance that shows up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kesto::platform {

struct FoundService {
  std::string instance;                // "Office-PC" or, after a rename, "Office-PC #2"
  std::string host;                    // "Office-PC.local."
  std::vector<std::string> addresses;  // IPv4 first, then IPv6 ("fe80::1%eth0" when link-local)
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

// The instances of `type` in `domain` seen during `duration` and still there at
// its end, ordered by instance name.
[[nodiscard]] Result<std::vector<FoundService>> browse_services(const std::string& type,
                                                                const std::string& domain,
                                                                std::chrono::milliseconds duration);

}  // namespace kesto::platform
