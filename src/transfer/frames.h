// Length-prefixed JSON frames: a 4-byte big-endian body length, then the body.
#pragma once

#include <cstdint>

#include "transfer/byte_stream.h"
#include "transfer/wire_json.h"

namespace kesto {

inline constexpr std::uint32_t MAX_FRAME_LENGTH = 65536;

// Reads one whole frame and parses its body; never reads past the frame, so
// file content that follows stays in the stream.
[[nodiscard]] Result<Json> read_frame(ByteStream& stream);

// Writes one frame and flushes the stream.
[[nodiscard]] Result<void> write_frame(ByteStream& stream, const Json& value);

}  // namespace kesto
