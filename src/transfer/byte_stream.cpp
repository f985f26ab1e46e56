/*
 * Keeps reading into the unfilled rest of the span, since one read may return fewer bytes than
 * asked.
 */
#include "transfer/byte_stream.h"

namespace kesto {

Result<void> read_exact(ByteStream& stream, std::span<char> out) {
  while (!out.empty()) {
    auto got = stream.read_some(out);
    if (!got) return failure(got.error());
    if (*got == 0) return failure("failed to fill whole buffer");
    out = out.subspan(*got);
  }
  return {};
}

}  // namespace kesto
