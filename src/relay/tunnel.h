// The end-to-end encrypted byte stream over the relay: the key exchange with
// the phone, then ChaCha20-Poly1305 records in binary WebSocket messages, read
// and written as the receive session's byte stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "relay/relay_connection.h"
#include "relay/tunnel_crypto.h"
#include "transfer/byte_stream.h"

namespace kesto {

struct HandshakeOutcome {
  SecretKey session_key;
  // channel_fingerprint of the receiver's then the phone's public key.
  std::string fingerprint;
};

// Sends our public key, waits for the phone's, and derives the session key
// with the pairing code (exactly as the service returned it) as the salt.
// The private key and the shared secret are wiped before it returns.
[[nodiscard]] Result<HandshakeOutcome> handshake(RelayConnection& connection, std::string_view pairing_code);
// The same with a given key pair.
[[nodiscard]] Result<HandshakeOutcome> handshake(RelayConnection& connection, std::string_view pairing_code,
                                                 const X25519KeyPair& own_keys);

// Which direction byte each side puts into the nonces it seals and opens.
struct TunnelDirections {
  std::uint8_t send;
  std::uint8_t receive;
};
inline constexpr TunnelDirections RECEIVER_SIDE{RECEIVER_TO_PHONE, PHONE_TO_RECEIVER};
inline constexpr TunnelDirections PHONE_SIDE{PHONE_TO_RECEIVER, RECEIVER_TO_PHONE};

// Writes are buffered and leave as one record per flush, or a full record as
// soon as MAX_RECORD_PLAINTEXT bytes wait. A read hands out the plaintext of
// one record at a time. Used by one thread; closing (or destroying) it drops
// the connection and wipes the key.
class Tunnel final : public ByteStream {
 public:
  Tunnel(std::unique_ptr<RelayConnection> connection, SecretKey key,
         TunnelDirections directions = RECEIVER_SIDE);
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  [[nodiscard]] Result<std::size_t> read_some(std::span<char> out) override;
  [[nodiscard]] Result<void> write_all(std::string_view bytes) override;
  [[nodiscard]] Result<void> flush() override;
  void cancel() override;
  void close() override;

  std::uint64_t send_counter() const { return send_counter_; }
  std::uint64_t recv_counter() const { return recv_counter_; }
  std::size_t buffered_for_sending() const { return out_buf_.size(); }

 private:
  [[nodiscard]] Result<void> seal_and_send();

  std::unique_ptr<RelayConnection> connection_;
  SecretKey key_;
  TunnelDirections directions_;
  // Plaintext written and not yet sealed; never more than MAX_RECORD_PLAINTEXT.
  std::string out_buf_;
  // Plaintext of the last opened record, and how much of it has been read.
  std::string in_buf_;
  std::size_t in_pos_ = 0;
  std::uint64_t send_counter_ = 0;
  std::uint64_t recv_counter_ = 0;
  std::atomic<bool> cancelled_{false};
};

}  // namespace kesto
