/*
 * Agrees a session key with the phone over a relay connection and carries a byte stream as sealed
 * records. The handshake sends the own public key, waits for the phone's, and turns the shared
 * secret and pairing code into a key, plus a fingerprint of both public keys. In Tunnel, writes
 * gather in out_buf_ until it is flushed or full, while reads drain in_buf_ before asking for
 * another message. Each direction has its own counter feeding the nonce, so both ends must count
 * the same records.
 */
#include "relay/tunnel.h"

#include <algorithm>
#include <cstring>

namespace kesto {

namespace {

// Waits for the phone's public key; texts, pings and pongs may come first.
Result<PublicKey> receive_phone_key(RelayConnection& connection) {
  while (true) {
    auto message = connection.receive(MAX_RECORD_MESSAGE);
    if (!message) return failure(message.error());
    switch (message->kind) {
      case RelayMessageKind::Binary: {
        // The exact length guards the copy below: 31 or 33 bytes end the handshake.
        if (message->data.size() != X25519_KEY_LENGTH) return failure("unexpected handshake frame");
        PublicKey key{};
        std::memcpy(key.data(), message->data.data(), key.size());
        return key;
      }
      case RelayMessageKind::Text:
      case RelayMessageKind::Ping:
      case RelayMessageKind::Pong:
        continue;
      case RelayMessageKind::Close:
      case RelayMessageKind::Closed:
        return failure("relay closed during handshake");
      case RelayMessageKind::Oversized:
      case RelayMessageKind::Other:
        return failure("unexpected handshake frame");
    }
    return failure("unexpected handshake frame");
  }
}

}  // namespace

Result<HandshakeOutcome> handshake(RelayConnection& connection, std::string_view pairing_code) {
  auto own_keys = X25519KeyPair::generate();
  if (!own_keys) return failure(own_keys.error());
  return handshake(connection, pairing_code, *own_keys);
}

Result<HandshakeOutcome> handshake(RelayConnection& connection, std::string_view pairing_code,
                                   const X25519KeyPair& own_keys) {
  const PublicKey& own_public = own_keys.public_key();
  if (auto sent = connection.send_binary(
          std::string_view(reinterpret_cast<const char*>(own_public.data()), own_public.size()));
      !sent) {
    return failure(sent.error());
  }
  auto phone_key = receive_phone_key(connection);
  if (!phone_key) return failure(phone_key.error());
  auto shared = own_keys.shared_secret(*phone_key);
  if (!shared) return failure(shared.error());
  auto session_key = derive_session_key(*shared, pairing_code);
  if (!session_key) return failure(session_key.error());
  // The own key goes first, so this computes the fingerprint as the receiver; swapped arguments
  // would give another digest.
  auto digest = key_pair_digest(own_public, *phone_key);
  if (!digest) return failure(digest.error());
  return HandshakeOutcome{std::move(*session_key), channel_fingerprint(*digest)};
}

Tunnel::Tunnel(std::unique_ptr<RelayConnection> connection, SecretKey key, TunnelDirections directions)
    : connection_(std::move(connection)), key_(std::move(key)), directions_(directions) {
  out_buf_.reserve(MAX_RECORD_MESSAGE);
}

Tunnel::~Tunnel() {
  close();
}

void Tunnel::close() {
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
  key_.clear();
  // The plaintext goes with the key: whatever was never flushed is lost.
  wipe(out_buf_.data(), out_buf_.size());
  wipe(in_buf_.data(), in_buf_.size());
  out_buf_ = std::string();
  in_buf_ = std::string();
  in_pos_ = 0;
}

void Tunnel::cancel() {
  // Set before the connection is interrupted, so a call that wakes up reports the cancellation
  // instead of the connection's error. It is not reset.
  cancelled_ = true;
  if (connection_) connection_->cancel();
}

Result<std::size_t> Tunnel::read_some(std::span<char> out) {
  if (out.empty()) return 0;
  while (true) {
    if (cancelled_) return failure(CANCEL_TEXT);
    if (in_pos_ < in_buf_.size()) {
      // A 10-byte record read through a 4-byte span comes out as 4, 4 and 2 bytes.
      const std::size_t count = std::min(out.size(), in_buf_.size() - in_pos_);
      std::memcpy(out.data(), in_buf_.data() + in_pos_, count);
      in_pos_ += count;
      return count;
    }
    if (!connection_) return failure("tunnel closed");
    auto message = connection_->receive(MAX_RECORD_MESSAGE);
    if (cancelled_) return failure(CANCEL_TEXT);
    if (!message) return failure(message.error());
    switch (message->kind) {
      case RelayMessageKind::Binary: {
        // The number is spent before opening, so a record that fails still counts. Opening empties
        // in_buf_ on failure, leaving nothing for a later read.
        const RecordNonce nonce = record_nonce(directions_.receive, recv_counter_++);
        in_pos_ = 0;
        in_buf_ = std::move(message->data);
        if (auto opened = aead_open_in_place(key_.view(), nonce, {}, in_buf_); !opened) {
          return failure(opened.error());
        }
        // The next turn copies the plaintext out. An empty record makes the loop wait for another
        // message, since returning 0 would mean the end.
        continue;
      }
      case RelayMessageKind::Oversized:
        // Refused unread; it counts as a record received, like any bad one.
        ++recv_counter_;
        return failure("decrypt failed");
      case RelayMessageKind::Text:
        if (message->data.find("peer_left") != std::string::npos) return 0;
        continue;
      case RelayMessageKind::Close:
      case RelayMessageKind::Closed:
        return 0;
      case RelayMessageKind::Ping:
      case RelayMessageKind::Pong:
      case RelayMessageKind::Other:
        continue;
    }
  }
}

Result<void> Tunnel::write_all(std::string_view bytes) {
  // Filling the buffer up to a whole record at a time seals the same records
  // as appending everything first, without holding more than one record.
  while (!bytes.empty()) {
    // With 1,048,570 bytes waiting, a write of 10 takes 6, seals the full record and leaves 4 in
    // the buffer.
    const std::size_t take = std::min(bytes.size(), MAX_RECORD_PLAINTEXT - out_buf_.size());
    out_buf_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (out_buf_.size() == MAX_RECORD_PLAINTEXT) {
      if (auto sent = seal_and_send(); !sent) return sent;
    }
  }
  return {};
}

Result<void> Tunnel::flush() {
  if (out_buf_.empty()) return {};
  return seal_and_send();
}

Result<void> Tunnel::seal_and_send() {
  // These two refusals spend no counter and keep the buffer. If it is full, the next write_all
  // takes 0 bytes and ends up here again.
  if (cancelled_) return failure(CANCEL_TEXT);
  if (!connection_) return failure("tunnel closed");
  // Counted up before sealing, so a failed attempt cannot lead to the same nonce being used twice
  // under one key.
  const RecordNonce nonce = record_nonce(directions_.send, send_counter_++);
  // Sealed where it lies: the tag fits in the room reserved for it.
  auto sent = aead_seal_in_place(key_.view(), nonce, {}, out_buf_);
  if (sent) sent = connection_->send_binary(out_buf_);
  // Sent or not, the buffer starts empty again: a sealed record left in it
  // would be taken for more than a record's worth of plaintext.
  if (!sent) wipe(out_buf_.data(), out_buf_.size());
  out_buf_.clear();
  // A cancellation during the send is reported even if the record went out.
  if (cancelled_) return failure(CANCEL_TEXT);
  return sent;
}

}  // namespace kesto
