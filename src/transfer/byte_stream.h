// What the transfer protocol needs of a connection: a TCP socket in LAN mode,
// the encrypted tunnel in internet mode, a memory buffer in tests.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/result.h"

namespace kesto {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads up to out.size() bytes; 0 means the peer has ended the stream.
  [[nodiscard]] virtual Result<std::size_t> read_some(std::span<char> out) = 0;
  [[nodiscard]] virtual Result<void> write_all(std::string_view bytes) = 0;
  // Sends what the stream has buffered; a no-op for streams that do not buffer.
  [[nodiscard]] virtual Result<void> flush() = 0;
  // Called from another thread while the stream is in use: the read or write
  // that waits, and every later one, fails at once with CANCEL_TEXT. The
  // stream's own thread still closes it. Never called after close().
  virtual void cancel() = 0;
  virtual void close() = 0;
};

// Why a cancelled stream's reads and writes fail.
inline constexpr const char* CANCEL_TEXT = "the receiver is closing";

// Reads exactly out.size() bytes; a stream that ends first fails with
// "failed to fill whole buffer".
[[nodiscard]] Result<void> read_exact(ByteStream& stream, std::span<char> out);

}  // namespace kesto
