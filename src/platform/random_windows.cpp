// The system headers only build in this order.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <limits>

#include "platform/random.h"

namespace kesto::platform {

// Fills the span from the system's preferred generator in pieces, stopping with the status in
// hexadecimal if one fails; an empty span succeeds at once.
Result<void> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // The call takes its length as a ULONG, which is narrower than size_t on 64-bit Windows.
    const std::size_t chunk = std::min<std::size_t>(out.size(), std::numeric_limits<ULONG>::max());
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(chunk), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Negative NTSTATUS values are warnings and errors.
    if (status < 0) {
      char text[64];
      std::snprintf(text, sizeof text, "random source failed with status 0x%08lX",
                    static_cast<unsigned long>(status));
      return failure(text);
    }
    out = out.subspan(chunk);
  }
  return {};
}

}  // namespace kesto::platform
