#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/standard_output.h"

namespace kesto::platform {

Result<void> write_standard_output(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure(std::strerror(errno));
    }
    if (written == 0) return failure("standard output takes no more bytes");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace kesto::platform

namespace kesto::platform {

// A terminal program's streams are whatever its parent gave it.
void connect_standard_streams() {}

}  // namespace kesto::platform
