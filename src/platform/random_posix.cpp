/*
 * Fills the span from getrandom, repeating until nothing is left or an error ends it.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/random.h"

namespace kesto::platform {

Result<void> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(std::strerror(errno));
    }
    // A call may deliver fewer bytes than asked.
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace kesto::platform
