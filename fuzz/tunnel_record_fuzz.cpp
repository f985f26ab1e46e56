// The tunnel over what a relay delivers: records and the handshake message.
//
// The first byte chooses the reader: an even byte the tunnel's record reader,
// an odd one the handshake; its upper seven bits are the size of each read
// (0: as large as the input). The rest is a script of relay messages
// (relay_script.h). The session key is fixed: the receiver's handshake with
// fixed keys derives it, and it must be the key the phone side derives.
//
// Records: whatever the tunnel hands out is the plaintext of a record that is
// byte for byte the sealing of that plaintext under the session key with the
// phone's direction and that record's counter; every other record (not
// sealed with the key, sealed for another counter or direction, replayed,
// reordered, cut, extended, changed, over the limit) ends the reading with
// "decrypt failed"; a text with "peer_left", a close and a normal end end the
// stream; the counter counts every record taken, and nothing after the end is
// taken. What the tunnel hands out is sealed by the target itself or by the
// corpus generator: the fuzzer cannot forge a record. The plaintext written
// back leaves in records the phone side opens.
//
// Handshake: it sends the receiver's public key first, takes the first
// 32-byte binary message after texts, pings and pongs as the phone's key,
// and fails otherwise with one line: "unexpected handshake frame", "relay
// closed during handshake", the connection's own failure, or the refusal of a
// key that gives an all-zero shared secret.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "relay/tunnel.h"
#include "relay/tunnel_crypto.h"
#include "relay_script.h"
#include "support/memory_relay.h"
#include "tunnel_fixture.h"

namespace {

using kesto::PublicKey;
using kesto::RecordNonce;
using kesto::RelayMessage;
using kesto::RelayMessageKind;
using kesto::Result;
using kesto::SecretKey;
using kesto::fuzz::check;
using kesto::fuzz::Op;
using kesto::fuzz::plain_message;
using kesto::fuzz::repeated_message;
using kesto::fuzz::SealedStep;
using kesto::fuzz::Step;
using kesto::testing::MemoryRelay;

constexpr std::string_view DECRYPT_FAILED = "decrypt failed";
constexpr std::string_view ZERO_SECRET =
    "key exchange failed: the phone's public key gives an all-zero shared secret";

std::string_view view(const PublicKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

struct Fixture {
  kesto::X25519KeyPair receiver;
  PublicKey phone_public;
  SecretKey session_key;
};

Fixture make_fixture() {
  auto receiver = kesto::X25519KeyPair::from_private_key(kesto::fuzz::RECEIVER_PRIVATE_KEY);
  auto phone = kesto::X25519KeyPair::from_private_key(kesto::fuzz::PHONE_PRIVATE_KEY);
  auto expected = kesto::fuzz::phone_session_key();
  check(receiver && phone && expected, "the fixture keys are usable");
  MemoryRelay relay;
  relay.end(MemoryRelay::RECEIVER).queue_binary(std::string(view(phone->public_key())));
  auto connection = relay.connect(MemoryRelay::RECEIVER);
  auto outcome = kesto::handshake(*connection, kesto::fuzz::PAIRING_CODE, *receiver);
  check(outcome.has_value(), "the fixture's handshake succeeds", outcome ? "" : outcome.error());
  check(std::ranges::equal(outcome->session_key.view(), expected->view()),
        "both sides of the handshake derive the same session key");
  return {std::move(*receiver), phone->public_key(), std::move(outcome->session_key)};
}

const Fixture& fixture() {
  static const Fixture made = make_fixture();
  return made;
}

std::string seal(std::uint8_t direction, std::uint64_t counter, std::string_view plaintext) {
  auto sealed =
      kesto::aead_seal(fixture().session_key.view(), kesto::record_nonce(direction, counter), {}, plaintext);
  check(sealed.has_value(), "sealing works");
  return std::move(*sealed);
}

// The plaintext of `record` if it is exactly the sealing of some plaintext
// for the receiver's `counter`-th record. Found with the sealing code alone:
// the cipher's key stream is the sealing of zeros, and the candidate
// plaintext must seal back into the very same bytes, tag included.
std::optional<std::string> genuine_plaintext(std::string_view record, std::uint64_t counter) {
  if (record.size() < kesto::RECORD_TAG_LENGTH) return std::nullopt;
  const std::size_t length = record.size() - kesto::RECORD_TAG_LENGTH;
  const std::string stream = seal(kesto::PHONE_TO_RECEIVER, counter, std::string(length, '\0'));
  std::string plaintext(record.substr(0, length));
  for (std::size_t i = 0; i < length; ++i) plaintext[i] = static_cast<char>(plaintext[i] ^ stream[i]);
  if (seal(kesto::PHONE_TO_RECEIVER, counter, plaintext) != record) return std::nullopt;
  return plaintext;
}

// How a read or a handshake ended.
struct Ending {
  bool end_of_stream = false;
  std::string failure;  // when not the end of the stream
  bool operator==(const Ending&) const = default;
};

std::string describe(const Ending& ending) {
  return ending.end_of_stream ? std::string("end of stream") : "failure: " + ending.failure;
}

std::size_t read_size_of(std::uint8_t first, std::size_t input_size) {
  const std::size_t chosen = first >> 1;
  return chosen == 0 ? input_size + 1 : chosen;
}

void fuzz_records(const std::vector<Step>& steps, std::size_t read_size) {
  MemoryRelay relay;
  MemoryRelay::End& inbox = relay.end(MemoryRelay::RECEIVER);

  // The messages, and what the reader must make of them, side by side.
  std::vector<std::string> binaries;
  std::set<std::string> sealed_here;
  for (const auto& plaintext : kesto::fuzz::conversation_plaintexts()) sealed_here.insert(plaintext);
  std::uint64_t counter = 0;
  std::vector<std::pair<std::uint64_t, std::string>> expected;  // records with plaintext, by counter
  std::optional<Ending> expected_end;
  std::size_t expected_taken = 0;

  for (const Step& step : steps) {
    Result<RelayMessage> message = RelayMessage{};
    switch (step.op) {
      case Op::Sealed: {
        const SealedStep sealed = SealedStep::read(step.payload);
        const std::uint64_t at = binaries.size() + static_cast<std::uint64_t>(sealed.counter_offset);
        std::string record =
            seal(sealed.direction == 0 ? kesto::PHONE_TO_RECEIVER : sealed.direction, at, sealed.plaintext);
        sealed_here.insert(sealed.plaintext);
        switch (sealed.change) {
          case SealedStep::NONE:
            break;
          case SealedStep::FLIP:
            record[sealed.position % record.size()] ^= static_cast<char>(sealed.value);
            break;
          case SealedStep::CUT:
            record.resize(sealed.position % (record.size() + 1));
            break;
          case SealedStep::EXTEND:
            record.push_back(static_cast<char>(sealed.value));
            break;
        }
        message = RelayMessage{RelayMessageKind::Binary, std::move(record)};
        break;
      }
      case Op::Repeat: {
        auto again = repeated_message(step, binaries);
        if (!again) continue;
        message = std::move(*again);
        break;
      }
      default:
        message = plain_message(step);
        break;
    }
    if (message && message->kind == RelayMessageKind::Binary) binaries.push_back(message->data);

    if (!expected_end) {
      ++expected_taken;
      if (!message) {
        expected_end = Ending{false, message.error()};
      } else {
        switch (message->kind) {
          case RelayMessageKind::Binary:
            if (auto plaintext = genuine_plaintext(message->data, counter)) {
              if (!plaintext->empty()) expected.emplace_back(counter, std::move(*plaintext));
            } else {
              expected_end = Ending{false, std::string(DECRYPT_FAILED)};
            }
            ++counter;
            break;
          case RelayMessageKind::Oversized:
            expected_end = Ending{false, std::string(DECRYPT_FAILED)};
            ++counter;
            break;
          case RelayMessageKind::Text:
            if (message->data.find("peer_left") != std::string::npos) expected_end = Ending{true, {}};
            break;
          case RelayMessageKind::Close:
          case RelayMessageKind::Closed:
            expected_end = Ending{true, {}};
            break;
          case RelayMessageKind::Ping:
          case RelayMessageKind::Pong:
          case RelayMessageKind::Other:
            break;
        }
      }
    }
    inbox.inbox.push_back(std::move(message));
  }
  const std::size_t queued = inbox.inbox.size();
  // An empty inbox reads as a normal end.
  if (!expected_end) expected_end = Ending{true, {}};

  SecretKey key(fixture().session_key.view());
  kesto::Tunnel tunnel(relay.connect(MemoryRelay::RECEIVER), std::move(key));
  std::vector<char> buffer(read_size);
  std::vector<std::pair<std::uint64_t, std::string>> got;
  Ending ending;
  for (;;) {
    auto read = tunnel.read_some(buffer);
    if (!read) {
      ending = Ending{false, read.error()};
      break;
    }
    if (*read == 0) {
      ending = Ending{true, {}};
      break;
    }
    check(*read <= buffer.size(), "a read fills no more than its buffer");
    const std::uint64_t record = tunnel.recv_counter() - 1;
    if (got.empty() || got.back().first != record) {
      check(got.empty() || got.back().first < record, "records are read in order");
      got.emplace_back(record, std::string());
    }
    got.back().second.append(buffer.data(), *read);
  }
  check(ending == *expected_end, "the reading ends as the records require", describe(ending));
  check(ending.failure.find_first_of("\r\n") == std::string::npos, "a failure is one line", ending.failure);
  check(got == expected, "the tunnel hands out exactly the plaintext of the genuine records");
  for (const auto& [record, plaintext] : got) {
    check(sealed_here.contains(plaintext), "only records sealed by the target or the generator open",
          plaintext);
  }
  check(tunnel.recv_counter() == counter, "every record taken is counted, the refused one too");
  check(queued - inbox.inbox.size() == expected_taken, "nothing after the end is taken");

  // What was read goes back to the phone: records it opens with its own direction.
  std::string echoed;
  for (const auto& [record, plaintext] : got) echoed += plaintext;
  check(tunnel.write_all(echoed).has_value() && tunnel.flush().has_value(), "writing back works");
  const auto& sent = inbox.sent;
  std::string opened;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::string plaintext;
    check(kesto::aead_open(fixture().session_key.view(), kesto::record_nonce(kesto::RECEIVER_TO_PHONE, i), {},
                           sent[i], plaintext)
              .has_value(),
          "the phone opens what the tunnel seals");
    opened += plaintext;
  }
  check(opened == echoed, "the phone reads what was written");
  tunnel.close();
  check(inbox.closed, "closing the tunnel drops the connection");
}

std::string hex_digits(const unsigned char* bytes, std::size_t count) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0x0F];
  }
  return text;
}

void fuzz_handshake(const std::vector<Step>& steps) {
  MemoryRelay relay;
  MemoryRelay::End& inbox = relay.end(MemoryRelay::RECEIVER);
  std::vector<std::string> binaries;
  std::optional<Ending> expected_end;
  std::optional<std::string> expected_key;  // the phone's key the handshake must take
  std::size_t expected_taken = 0;
  for (const Step& step : steps) {
    Result<RelayMessage> message = RelayMessage{};
    switch (step.op) {
      case Op::Sealed:  // the fixture phone's public key
        message = RelayMessage{RelayMessageKind::Binary, std::string(view(fixture().phone_public))};
        break;
      case Op::Repeat: {
        auto again = repeated_message(step, binaries);
        if (!again) continue;
        message = std::move(*again);
        break;
      }
      default:
        message = plain_message(step);
        break;
    }
    if (message && message->kind == RelayMessageKind::Binary) binaries.push_back(message->data);
    if (!expected_end && !expected_key) {
      ++expected_taken;
      if (!message) {
        expected_end = Ending{false, message.error()};
      } else {
        switch (message->kind) {
          case RelayMessageKind::Binary:
            if (message->data.size() == kesto::X25519_KEY_LENGTH) {
              expected_key = message->data;
            } else {
              expected_end = Ending{false, "unexpected handshake frame"};
            }
            break;
          case RelayMessageKind::Oversized:
          case RelayMessageKind::Other:
            expected_end = Ending{false, "unexpected handshake frame"};
            break;
          case RelayMessageKind::Close:
          case RelayMessageKind::Closed:
            expected_end = Ending{false, "relay closed during handshake"};
            break;
          case RelayMessageKind::Text:
          case RelayMessageKind::Ping:
          case RelayMessageKind::Pong:
            break;
        }
      }
    }
    inbox.inbox.push_back(std::move(message));
  }
  const std::size_t queued = inbox.inbox.size();
  if (!expected_end && !expected_key) {
    expected_end = Ending{false, "relay closed during handshake"};
    expected_taken = queued;
  }

  auto connection = relay.connect(MemoryRelay::RECEIVER);
  const auto outcome = kesto::handshake(*connection, kesto::fuzz::PAIRING_CODE, fixture().receiver);
  check(inbox.sent == std::vector<std::string>{std::string(view(fixture().receiver.public_key()))},
        "the receiver sends its public key, once, whatever comes");
  check(queued - inbox.inbox.size() == expected_taken, "the handshake takes nothing after the phone's key");
  if (!outcome) {
    check(outcome.error().find_first_of("\r\n") == std::string::npos, "a handshake failure is one line",
          outcome.error());
  }
  if (expected_end) {
    check(!outcome && outcome.error() == expected_end->failure, "the handshake fails as the messages require",
          outcome ? "success" : outcome.error());
    return;
  }

  PublicKey phone_key{};
  std::copy(expected_key->begin(), expected_key->end(), phone_key.begin());
  if (!outcome) {
    // Only a key of small order, which gives zero with every private key, is refused.
    check(outcome.error() == ZERO_SECRET, "a 32-byte key fails only for an all-zero secret", outcome.error());
    std::array<std::uint8_t, 32> other_private{};
    other_private.fill(0x42);
    auto other = kesto::X25519KeyPair::from_private_key(other_private);
    check(other && !other->shared_secret(phone_key), "a refused key gives zero with another private key too");
    return;
  }
  // The fingerprint: SHA-256 of the receiver's key then the phone's, its first four bytes.
  const std::string both = std::string(view(fixture().receiver.public_key())) + *expected_key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_Digest(both.data(), both.size(), digest, &length, EVP_sha256(), nullptr) == 1, "SHA-256 works");
  const std::string fingerprint = hex_digits(digest, 2) + " \u00B7 " + hex_digits(digest + 2, 2);
  check(outcome->fingerprint == fingerprint, "the fingerprint is that of both keys", outcome->fingerprint);
  if (phone_key == fixture().phone_public) {
    check(std::ranges::equal(outcome->session_key.view(), fixture().session_key.view()),
          "the phone's key gives the phone's session key");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto steps =
      kesto::fuzz::read_script(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (data[0] & 1) {
    fuzz_handshake(steps);
  } else {
    fuzz_records(steps, read_size_of(data[0], size));
  }
  return 0;
}
