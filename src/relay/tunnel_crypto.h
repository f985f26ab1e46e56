// The tunnel's cryptography: X25519 key agreement, HKDF-SHA256 key
// derivation, ChaCha20-Poly1305 records with direction-and-counter nonces, and
// the channel fingerprint the user compares with the phone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kesto {

inline constexpr std::size_t MAX_RECORD_PLAINTEXT = 1'048'576;
inline constexpr std::size_t RECORD_TAG_LENGTH = 16;
// The longest record message a peer may send; anything longer is refused unread.
inline constexpr std::size_t MAX_RECORD_MESSAGE = MAX_RECORD_PLAINTEXT + RECORD_TAG_LENGTH;
inline constexpr std::size_t X25519_KEY_LENGTH = 32;
inline constexpr std::size_t RECORD_NONCE_LENGTH = 12;
// The HKDF info that binds the session key to this protocol.
inline constexpr std::string_view SESSION_KEY_INFO = "tolvar-v1";

using PublicKey = std::array<std::uint8_t, X25519_KEY_LENGTH>;
using RecordNonce = std::array<std::uint8_t, RECORD_NONCE_LENGTH>;

// Overwrites memory in a way the compiler may not remove.
void wipe(void* data, std::size_t length);

// Secret bytes that are wiped when they go away; a move wipes the source.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  ~SecretBytes() { wipe(bytes_.data(), N); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_.data(), N); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      wipe(other.bytes_.data(), N);
    }
    return *this;
  }

  std::span<const std::uint8_t, N> view() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_view() { return bytes_; }
  void clear() { wipe(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using SecretKey = SecretBytes<X25519_KEY_LENGTH>;

// One side's X25519 key pair. The private key stays as drawn; X25519 clamps it
// when it is used.
class X25519KeyPair {
 public:
  // Draws the private key from the operating system's cryptographic random source.
  [[nodiscard]] static Result<X25519KeyPair> generate();
  [[nodiscard]] static Result<X25519KeyPair> from_private_key(std::span<const std::uint8_t, 32> private_key);

  const PublicKey& public_key() const { return public_key_; }

  // X25519(own private key, peer's public key). An all-zero result, which a
  // low-order peer key forces whatever our own key is, is refused: a relay
  // could compute a key derived from it.
  [[nodiscard]] Result<SecretKey> shared_secret(std::span<const std::uint8_t, 32> peer_public_key) const;

 private:
  X25519KeyPair() = default;

  SecretKey private_key_;
  PublicKey public_key_{};
};

// HKDF-SHA256 extract-and-expand into `out` (at most 255 * 32 bytes).
[[nodiscard]] Result<void> hkdf_sha256(std::string_view salt, std::span<const std::uint8_t> input_key,
                                       std::string_view info, std::span<std::uint8_t> out);

// The session key of both directions: HKDF-SHA256 with the pairing code's
// bytes as the salt, the shared secret as input keying material and
// SESSION_KEY_INFO as info.
[[nodiscard]] Result<SecretKey> derive_session_key(const SecretKey& shared_secret,
                                                   std::string_view pairing_code);

// Direction bytes: the first byte of every record nonce.
inline constexpr std::uint8_t RECEIVER_TO_PHONE = 0x01;
inline constexpr std::uint8_t PHONE_TO_RECEIVER = 0x02;

// The direction byte, three zero bytes, then the counter big-endian.
RecordNonce record_nonce(std::uint8_t direction, std::uint64_t counter);

// ChaCha20-Poly1305 (96-bit nonce): the ciphertext followed by the 16-byte tag.
[[nodiscard]] Result<std::string> aead_seal(std::span<const std::uint8_t, 32> key, const RecordNonce& nonce,
                                            std::string_view associated_data, std::string_view plaintext);
// The same in place: `record` holds the plaintext and becomes the sealed record.
[[nodiscard]] Result<void> aead_seal_in_place(std::span<const std::uint8_t, 32> key, const RecordNonce& nonce,
                                              std::string_view associated_data, std::string& record);
// Verifies the tag and writes the plaintext into `plaintext` (replacing what
// it held; left empty when the record does not open).
[[nodiscard]] Result<void> aead_open(std::span<const std::uint8_t, 32> key, const RecordNonce& nonce,
                                     std::string_view associated_data, std::string_view sealed,
                                     std::string& plaintext);
// The same in place: `record` becomes its plaintext, or empty.
[[nodiscard]] Result<void> aead_open_in_place(std::span<const std::uint8_t, 32> key, const RecordNonce& nonce,
                                              std::string_view associated_data, std::string& record);

// SHA-256 over the receiver's public key followed by the phone's.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> key_pair_digest(const PublicKey& receiver_key,
                                                                   const PublicKey& phone_key);

// The digest's first four bytes as "0A3F · 91C0": two groups of four upper-case
// hexadecimal digits joined by a blank, a middle dot and a blank.
std::string channel_fingerprint(std::span<const std::uint8_t, 32> digest);

}  // namespace kesto
