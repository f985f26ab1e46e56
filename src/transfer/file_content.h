// A received file's content: streamed from the connection into a file through
// one buffer, hashed on the way, and compared with the sender's hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/events.h"
#include "common/result.h"
#include "platform/fs.h"
#include "transfer/byte_stream.h"

namespace kesto {

inline constexpr std::size_t CHUNK_SIZE = 1 << 20;

// Streams exactly `size` bytes from the stream into the file through `buffer`,
// hashing them on the way and reporting progress at most every 100 ms.
// Returns the lower-case hex SHA-256 of the content.
[[nodiscard]] Result<std::string> receive_file_content(ByteStream& stream, platform::WriteFile& file,
                                                       std::uint64_t size, std::string_view safe_name,
                                                       std::span<char> buffer, const EventSink& sink);

// Whether the sender's hex digest, in either letter case, names the computed one.
bool hashes_match(std::string_view sender_hash, std::string_view computed);

}  // namespace kesto
