// The fixed keys, pairing code and plaintexts that the tunnel_record target
// and the corpus generator share, so that the records the generator seals as
// the phone open in the target, and how a Sealed step's payload reads.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/tunnel_crypto.h"

namespace kesto::fuzz {

inline constexpr std::array<std::uint8_t, 32> RECEIVER_PRIVATE_KEY = {
    0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
    0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
inline constexpr std::array<std::uint8_t, 32> PHONE_PRIVATE_KEY = {
    0x5d, 0xab, 0x08, 0x7e, 0x62, 0x4a, 0x8a, 0x4b, 0x79, 0xe1, 0x7f, 0x8b, 0x83, 0x80, 0x0e, 0xe6,
    0x6f, 0x3b, 0xb1, 0x29, 0x26, 0x18, 0xb6, 0xfd, 0x1c, 0x2f, 0x8b, 0x27, 0xff, 0x88, 0xe0, 0xeb};
inline constexpr std::string_view PAIRING_CODE = "K7M2QX";

inline std::string frame_bytes(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         std::string(body);
}

// The phone's side of a short conversation, one record each.
inline std::array<std::string, 6> conversation_plaintexts() {
  return {
      frame_bytes(R"({"bytes":5,"device":"iPhone","files":1,"t":"HELLO"})"),
      frame_bytes(R"({"kind":"document","name":"notes.txt","size":5,"t":"FILE"})"),
      std::string("hello"),
      frame_bytes(
          R"({"sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","t":"VERIFY"})"),
      frame_bytes(
          R"({"files":[{"name":"notes.txt","sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}],"t":"SUMMARY"})"),
      frame_bytes(R"({"t":"BYE"})")};
}

// The session key as the phone derives it from its own private key and the
// receiver's public key: what the receiver's handshake must arrive at too.
inline Result<SecretKey> phone_session_key() {
  auto receiver = X25519KeyPair::from_private_key(RECEIVER_PRIVATE_KEY);
  auto phone = X25519KeyPair::from_private_key(PHONE_PRIVATE_KEY);
  if (!receiver || !phone) return failure("fixture keys refused");
  auto shared = phone->shared_secret(receiver->public_key());
  if (!shared) return failure(shared.error());
  return derive_session_key(*shared, PAIRING_CODE);
}

// A Sealed step's payload: how far its counter is from the right one, its
// direction byte (0 for the phone's), a change made to the sealed record, and
// the plaintext.
struct SealedStep {
  enum Change : std::uint8_t { NONE = 0, FLIP = 1, CUT = 2, EXTEND = 3 };
  std::int8_t counter_offset = 0;
  std::uint8_t direction = 0;
  Change change = NONE;
  std::uint16_t position = 0;  // FLIP: the byte changed; CUT: the length kept
  std::uint8_t value = 0;      // FLIP: what it is XORed with; EXTEND: the byte appended
  std::string plaintext;

  static constexpr std::size_t HEADER = 6;

  static SealedStep read(std::string_view payload) {
    std::array<std::uint8_t, HEADER> header{};
    for (std::size_t i = 0; i < HEADER && i < payload.size(); ++i)
      header[i] = static_cast<std::uint8_t>(payload[i]);
    SealedStep step;
    step.counter_offset = static_cast<std::int8_t>(header[0]);
    step.direction = header[1];
    step.change = static_cast<Change>(header[2] % 4);
    step.position = static_cast<std::uint16_t>(header[3] << 8 | header[4]);
    step.value = header[5];
    step.plaintext = std::string(payload.substr(std::min(HEADER, payload.size())));
    return step;
  }

  std::string write() const {
    return std::string{static_cast<char>(counter_offset),  static_cast<char>(direction),
                       static_cast<char>(change),          static_cast<char>(position >> 8),
                       static_cast<char>(position & 0xFF), static_cast<char>(value)} +
           plaintext;
  }
};

}  // namespace kesto::fuzz
