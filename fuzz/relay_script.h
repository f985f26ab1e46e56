// What a relay delivers, written as a script of steps that fuzz inputs and
// their seeds share: each step is an operation byte, a two-byte big-endian
// payload length and the payload (cut short by the end of the input). The
// targets turn the steps into the messages of an in-memory relay connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay/relay_connection.h"

namespace kesto::fuzz {

enum class Op : std::uint8_t {
  Binary = 0,  // the payload as a binary message
  Sealed = 1,  // a record the target seals itself (see tunnel_record_fuzz.cpp)
  Text = 2,    // the payload as a text message
  Ping = 3,
  Pong = 4,
  Other = 5,
  Close = 6,      // the peer's close message
  Closed = 7,     // a normal end of the connection
  Oversized = 8,  // a message over the reader's limit, refused unread
  Failure = 9,    // a failure of the connection, the payload as its text
  Repeat = 10,    // an earlier binary message again, the payload's first byte picking which
};
inline constexpr std::uint8_t OP_COUNT = 11;

struct Step {
  Op op;
  std::string payload;
};

// A Failure step's text as a connection reports it: the network client
// makes every failure one line, so line breaks and other controls become blanks.
inline std::string connection_failure_text(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

// The message of a step that needs nothing from the target. Sealed and Repeat
// steps, which do, come out here as their payload in a binary message.
inline Result<RelayMessage> plain_message(const Step& step) {
  switch (step.op) {
    case Op::Text:
      return RelayMessage{RelayMessageKind::Text, step.payload};
    case Op::Ping:
      return RelayMessage{RelayMessageKind::Ping, {}};
    case Op::Pong:
      return RelayMessage{RelayMessageKind::Pong, {}};
    case Op::Other:
      return RelayMessage{RelayMessageKind::Other, {}};
    case Op::Close:
      return RelayMessage{RelayMessageKind::Close, {}};
    case Op::Closed:
      return RelayMessage{RelayMessageKind::Closed, {}};
    case Op::Oversized:
      return RelayMessage{RelayMessageKind::Oversized, {}};
    case Op::Failure:
      return failure(connection_failure_text(step.payload));
    case Op::Binary:
    case Op::Sealed:
    case Op::Repeat:
      break;
  }
  return RelayMessage{RelayMessageKind::Binary, step.payload};
}

// A Repeat step's message: the earlier binary message its payload's first
// byte picks, or none when there was none.
inline std::optional<RelayMessage> repeated_message(const Step& step,
                                                    const std::vector<std::string>& binaries) {
  if (binaries.empty()) return std::nullopt;
  const std::size_t pick = step.payload.empty() ? 0 : static_cast<std::uint8_t>(step.payload[0]);
  return RelayMessage{RelayMessageKind::Binary, binaries[pick % binaries.size()]};
}

inline std::vector<Step> read_script(std::string_view input) {
  std::vector<Step> steps;
  while (!input.empty()) {
    const auto op = static_cast<Op>(static_cast<std::uint8_t>(input[0]) % OP_COUNT);
    std::size_t length = 0;
    for (std::size_t i = 1; i < 3; ++i) {
      length = length << 8 | (i < input.size() ? static_cast<std::uint8_t>(input[i]) : 0);
    }
    input.remove_prefix(std::min<std::size_t>(3, input.size()));
    const std::string_view payload = input.substr(0, length);
    input.remove_prefix(payload.size());
    steps.push_back({op, std::string(payload)});
  }
  return steps;
}

inline std::string write_step(Op op, std::string_view payload = {}) {
  const auto length = static_cast<std::uint16_t>(payload.size());
  std::string bytes = {static_cast<char>(op), static_cast<char>(length >> 8),
                       static_cast<char>(length & 0xFF)};
  return bytes + std::string(payload);
}

}  // namespace kesto::fuzz
