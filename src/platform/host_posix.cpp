/*
 * Answers three independent questions about the machine through the C library and the Linux
 * interface list. The functions share no state, and an answer that cannot be had comes back as a
 * failure or an empty optional.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/utf8.h"
#include "platform/host.h"

namespace kesto::platform {

Result<std::string> host_name() {
  char name[256] = {};
  // The last byte is withheld from the call, so the zeroed buffer still ends the text when a name
  // fills all 255 others.
  if (::gethostname(name, sizeof name - 1) != 0) return failure(std::strerror(errno));
  return to_valid_utf8(name);
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::array<std::uint8_t, 6>> first_hardware_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::array<std::uint8_t, 6>> found;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Shorter link addresses are skipped, longer ones cut to their first six bytes.
    if (link->sll_halen < 6) continue;
    std::array<std::uint8_t, 6> address{};
    std::copy_n(link->sll_addr, 6, address.begin());
    if (std::any_of(address.begin(), address.end(), [](std::uint8_t b) { return b != 0; })) {
      found = address;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace kesto::platform
