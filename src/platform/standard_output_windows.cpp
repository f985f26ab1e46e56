#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/standard_output.h"

namespace kesto::platform {

Result<void> write_standard_output(std::string_view bytes) {
  // The C runtime's descriptor 1 keeps the stream's text mode, so line ends come out as before.
  constexpr std::size_t MOST_AT_ONCE = 1 << 20;
  while (!bytes.empty()) {
    const auto count = static_cast<unsigned>(std::min(bytes.size(), MOST_AT_ONCE));
    const int written = _write(1, bytes.data(), count);
    if (written < 0) return failure(std::strerror(errno));
    if (written == 0) return failure("standard output takes no more bytes");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace kesto::platform
