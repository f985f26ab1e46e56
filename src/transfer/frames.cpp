/*
 * Turns JSON values into length-prefixed frames on a byte stream and back, checking a received
 * length before memory is set aside for the body.
 */
#include "transfer/frames.h"

#include <array>
#include <string>
#include <vector>

namespace kesto {

Result<Json> read_frame(ByteStream& stream) {
  std::array<char, 4> prefix{};
  if (auto got = read_exact(stream, prefix); !got) return failure(got.error());
  std::uint32_t length = 0;
  // The cast stops a byte of 0x80 or more from spreading its sign over the higher bits. Bytes 00
  // 00 01 2C give 1 * 256 + 44 = 300.
  for (char byte : prefix) length = (length << 8) | static_cast<unsigned char>(byte);
  if (length == 0 || length > MAX_FRAME_LENGTH) {
    return failure("invalid frame length " + std::to_string(length));
  }
  std::vector<char> body(length);
  if (auto got = read_exact(stream, body); !got) return failure(got.error());
  return parse_wire_json(std::string_view(body.data(), body.size()));
}

Result<void> write_frame(ByteStream& stream, const Json& value) {
  const std::string body = to_wire_json(value);
  const auto length = static_cast<std::uint32_t>(body.size());
  const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length)};
  if (auto sent = stream.write_all(std::string_view(prefix, 4)); !sent) return sent;
  if (auto sent = stream.write_all(body); !sent) return sent;
  // Sends the frame out now, as the peer may be waiting for it.
  return stream.flush();
}

}  // namespace kesto
