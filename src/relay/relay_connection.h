// The relay WebSocket as the tunnel and the relay worker see it: whole binary
// and text messages, read one at a time with a size limit. The network client
// implements it; tests use an in-memory pair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kesto {

enum class RelayMessageKind {
  Binary,
  Text,
  Ping,
  Pong,
  // The peer's close message.
  Close,
  // The connection ended in a way the client counts as normal (after a close
  // handshake, or a clean end of the transport).
  Closed,
  // A message longer than the limit given to receive: its bytes were not kept.
  // The connection is unusable afterwards.
  Oversized,
  // Anything else the client delivers.
  Other,
};

struct RelayMessage {
  RelayMessageKind kind = RelayMessageKind::Other;
  // The payload of Binary and Text messages; empty for the other kinds.
  std::string data;
};

class RelayConnection {
 public:
  virtual ~RelayConnection() = default;

  // Sends one binary message and flushes it; a failure carries the client's text.
  [[nodiscard]] virtual Result<void> send_binary(std::string_view bytes) = 0;
  // Reads the next message. A message longer than `limit` bytes is refused
  // before its bytes are buffered and reported as Oversized. A failure of the
  // transport carries the client's text.
  [[nodiscard]] virtual Result<RelayMessage> receive(std::size_t limit) = 0;
  // Called from another thread: the call that waits for the relay, and every
  // later one, fails at once. The connection's own thread still closes it.
  virtual void cancel() = 0;
  // Drops the connection without a close handshake. Safe to call twice.
  virtual void close() = 0;
};

}  // namespace kesto
