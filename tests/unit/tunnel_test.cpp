/*
 * Tests the encrypted record tunnel, the key handshake before it and a whole receive session on
 * top, using an in-memory relay instead of a network. Messages are queued in the receiver's inbox
 * first and the code under test then runs on the same thread, so whatever it must read has to be
 * queued beforehand. Expected records are sealed and opened here with nonces built by hand, which
 * keeps the tunnel's own nonce code out of the check. The session tests play the phone with a
 * second tunnel, paired through a real handshake over the same relay.
 */
#include "relay/tunnel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/event_log.h"
#include "support/hex.h"
#include "support/memory_relay.h"
#include "support/memory_stream.h"
#include "support/temp_dir.h"
#include "transfer/frames.h"
#include "transfer/receive_session.h"
#include "transfer/sha256.h"

namespace kesto {
namespace {

using testing::bytes32;
using testing::EventLog;
using testing::from_hex;
using testing::MemoryRelay;
using testing::message_frame;
using testing::TempDir;
using testing::to_hex;

constexpr std::string_view KEY_HEX = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";

// Nonces written out byte by byte, independently of record_nonce.
RecordNonce nonce_bytes(std::uint8_t direction, std::uint64_t counter) {
  // Sets byte 0 to the direction and zeroes the rest. Bytes 1 to 3 stay zero, since the loop below
  // starts at byte 4.
  RecordNonce nonce{direction};
  for (int i = 0; i < 8; ++i) {
    // Big-endian, highest byte first: i = 0 shifts by 56 into byte 4 and i = 7 shifts by 0 into
    // byte 11, so counter 1 changes only the last byte.
    nonce[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  }
  return nonce;
}

// What the phone would send as its record number `counter`.
std::string phone_record(std::string_view plaintext, std::uint64_t counter) {
  // Direction 0x02 marks the phone as sender, and the additional data is empty. If sealing fails
  // the result is an empty string, which a tunnel rejects as a bad record, so the calling test
  // still fails visibly.
  auto sealed = aead_seal(bytes32(KEY_HEX), nonce_bytes(0x02, counter), {}, plaintext);
  return sealed ? *sealed : std::string();
}

// Opens a record the receiver sent as its number `counter`; nullopt when it does not open.
std::optional<std::string> open_sent(std::string_view record, std::uint64_t counter,
                                     std::uint8_t direction = 0x01) {
  // The direction defaults to the receiver's 0x01. Passing 0x02 lets a test prove that a record
  // does not open under the phone's nonce.
  std::string plaintext;
  if (!aead_open(bytes32(KEY_HEX), nonce_bytes(direction, counter), {}, record, plaintext)) {
    return std::nullopt;
  }
  return plaintext;
}

// Gives each test a fresh tunnel on the receiver's end, with both counters at 0. relay_ must stay
// declared before tunnel_: members are initialised in that order and the tunnel's connection comes
// from the relay.
class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() : tunnel_(relay_.connect(MemoryRelay::RECEIVER), SecretKey(bytes32(KEY_HEX))) {}

  // The same relay end serves both directions: messages queued on it are what the tunnel will
  // read, and its sent list holds what the tunnel has sent.
  MemoryRelay::End& inbox() { return relay_.end(MemoryRelay::RECEIVER); }
  const std::vector<std::string>& sent() { return relay_.end(MemoryRelay::RECEIVER).sent; }

  // Reads into a buffer of `size` bytes; the bytes read, or the failure text.
  Result<std::string> read(std::size_t size = 4096) {
    // read_some fills at most the buffer's size and returns the count, so the string is cut to
    // that count. End of stream is a success with zero bytes and appears here as "", distinct from
    // a failure.
    std::string buffer(size, '\0');
    auto got = tunnel_.read_some(buffer);
    if (!got) return failure(got.error());
    buffer.resize(*got);
    return buffer;
  }

  MemoryRelay relay_;
  Tunnel tunnel_;
};

TEST_F(TunnelTest, SentRecordsCarryDirectionOneAndTheSendCounter) {
  ASSERT_TRUE(tunnel_.write_all("first"));
  EXPECT_TRUE(sent().empty()) << "writes wait for a flush";
  ASSERT_TRUE(tunnel_.flush());
  ASSERT_TRUE(tunnel_.write_all("sec"));
  // Two writes before one flush share a record: "sec" and "ond" leave as "second" under counter 1,
  // not as two records.
  ASSERT_TRUE(tunnel_.write_all("ond"));
  ASSERT_TRUE(tunnel_.flush());

  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[0].size(), 5 + RECORD_TAG_LENGTH);
  EXPECT_EQ(open_sent(sent()[0], 0), "first") << "nonce 01 00 00 00 00 00 00 00 00 00 00 00";
  EXPECT_EQ(open_sent(sent()[1], 1), "second") << "nonce 01 00 00 00 00 00 00 00 00 00 00 01";
  EXPECT_EQ(open_sent(sent()[0], 0, 0x02), std::nullopt) << "not under the phone's direction byte";
  EXPECT_EQ(open_sent(sent()[1], 0), std::nullopt);
  EXPECT_EQ(tunnel_.send_counter(), 2u);
}

TEST_F(TunnelTest, OpenedRecordsCarryDirectionTwoAndTheReceiveCounter) {
  inbox().queue_binary(phone_record("hello", 0));
  inbox().queue_binary(phone_record("world", 1));
  EXPECT_EQ(read(), "hello");
  EXPECT_EQ(read(), "world");
  EXPECT_EQ(tunnel_.recv_counter(), 2u);
  EXPECT_EQ(read(), "") << "an empty inbox reads as the connection closed normally";
}

TEST_F(TunnelTest, BadRecordsFailTheRead) {
  struct Case {
    std::string why, record;
  };
  // The tag sits at the end of the record, so flipping a bit in the last byte damages the tag and
  // leaves the ciphertext as it was.
  std::string bad_tag = phone_record("content", 0);
  bad_tag.back() ^= 0x01;
  const Case cases[] = {
      {"tag does not verify", bad_tag},
      {"shorter than a tag", phone_record("", 0).substr(0, 15)},
      {"empty message", ""},
      {"sealed in the receiver's own direction", *aead_seal(bytes32(KEY_HEX), nonce_bytes(0x01, 0), {}, "x")},
      {"sealed for a later counter (a lost record)", phone_record("x", 1)},
      {"sealed under another key", *aead_seal(bytes32("01"), nonce_bytes(0x02, 0), {}, "x")},
  };
  // Each case needs its own relay and tunnel, because a failed read also moves the receive
  // counter. On a shared tunnel, later cases would fail for a wrong counter instead of their own
  // reason.
  for (const auto& c : cases) {
    MemoryRelay relay;
    Tunnel tunnel(relay.connect(MemoryRelay::RECEIVER), SecretKey(bytes32(KEY_HEX)));
    relay.end(MemoryRelay::RECEIVER).queue_binary(c.record);
    char buffer[64];
    auto got = tunnel.read_some(buffer);
    ASSERT_FALSE(got) << c.why;
    EXPECT_EQ(got.error(), "decrypt failed") << c.why;
    // Every rejected message uses up one counter value, even one too short to hold a tag.
    EXPECT_EQ(tunnel.recv_counter(), 1u) << c.why;
  }
}

TEST_F(TunnelTest, FailedOpenStillAdvancesTheReceiveCounter) {
  std::string bad = phone_record("lost", 0);
  // Damages the ciphertext this time, not the tag. The next record still opens because the counter
  // follows the number of records received, not the number opened, and so stays in step with the
  // sender.
  bad[0] ^= 0x01;
  inbox().queue_binary(bad);
  inbox().queue_binary(phone_record("next", 1));
  EXPECT_EQ(read(), failure("decrypt failed"));
  EXPECT_EQ(tunnel_.recv_counter(), 1u);
  EXPECT_EQ(read(), "next") << "the record after a failed one is opened with counter 1";
}

TEST_F(TunnelTest, WriteOfOneRecordAndOneByteSendsTheFullRecordAtOnce) {
  std::string bytes(MAX_RECORD_PLAINTEXT + 1, '\0');
  // Varying content, so a record with bytes shifted or out of order would not compare equal as it
  // could with one repeated byte.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(tunnel_.write_all(bytes));
  ASSERT_EQ(sent().size(), 1u);
  // 1'048'576 bytes of plaintext plus a 16-byte tag. The one byte left over stays buffered until
  // the flush, which sends it as a 17-byte record under counter 1.
  EXPECT_EQ(sent()[0].size(), 1'048'592u);
  EXPECT_EQ(open_sent(sent()[0], 0), bytes.substr(0, MAX_RECORD_PLAINTEXT));
  EXPECT_EQ(tunnel_.buffered_for_sending(), 1u);
  EXPECT_EQ(tunnel_.send_counter(), 1u);

  ASSERT_TRUE(tunnel_.flush());
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1].size(), 1 + RECORD_TAG_LENGTH);
  EXPECT_EQ(open_sent(sent()[1], 1), bytes.substr(MAX_RECORD_PLAINTEXT));
}

TEST_F(TunnelTest, WritesInPiecesCutTheSameRecords) {
  // 2.5 records written in uneven pieces: two full records leave during the writes.
  const std::string bytes(MAX_RECORD_PLAINTEXT * 5 / 2, 'k');
  // 2'621'440 bytes make nine pieces, the last one shorter because substr stops at the end. The
  // fourth piece passes 1'048'576 bytes and the seventh passes 2'097'152, so those two writes each
  // send a full record and the flush sends the remaining 524'288 bytes.
  for (std::size_t at = 0; at < bytes.size(); at += 300'001) {
    ASSERT_TRUE(tunnel_.write_all(std::string_view(bytes).substr(at, 300'001)));
  }
  ASSERT_EQ(sent().size(), 2u);
  ASSERT_TRUE(tunnel_.flush());
  ASSERT_EQ(sent().size(), 3u);
  // Every byte is 'k', so a prefix of the right length stands for each record's slice; these
  // checks prove lengths and counters, not positions.
  EXPECT_EQ(open_sent(sent()[0], 0), bytes.substr(0, MAX_RECORD_PLAINTEXT));
  EXPECT_EQ(open_sent(sent()[1], 1), bytes.substr(0, MAX_RECORD_PLAINTEXT));
  EXPECT_EQ(open_sent(sent()[2], 2), bytes.substr(0, MAX_RECORD_PLAINTEXT / 2));
}

// With nothing buffered, a flush must not seal an empty record, since that would use up a counter
// value.
TEST_F(TunnelTest, EmptyFlushSendsNothing) {
  ASSERT_TRUE(tunnel_.flush());
  ASSERT_TRUE(tunnel_.write_all(""));
  ASSERT_TRUE(tunnel_.flush());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(tunnel_.send_counter(), 0u);
}

// An empty record is valid and counts, but read_some cannot return its zero bytes, because zero
// means end of stream. It moves on to the next record within the same call, so one read brings the
// counter to 2.
TEST_F(TunnelTest, RecordOfOnlyATagYieldsNoBytes) {
  inbox().queue_binary(phone_record("", 0));
  inbox().queue_binary(phone_record("abc", 1));
  EXPECT_EQ(read(), "abc");
  EXPECT_EQ(tunnel_.recv_counter(), 2u);
}

// What does not fit the caller's buffer is kept for later reads. The third read has room for 100
// bytes but returns just "o", as the next record is fetched only once the current one is used up.
TEST_F(TunnelTest, ReadsNeverCrossARecord) {
  inbox().queue_binary(phone_record("hello", 0));
  inbox().queue_binary(phone_record("world", 1));
  EXPECT_EQ(read(2), "he");
  EXPECT_EQ(read(2), "ll");
  EXPECT_EQ(read(100), "o");
  EXPECT_EQ(read(100), "world");
}

TEST_F(TunnelTest, FullRecordIsTheLongestAccepted) {
  const std::string full(MAX_RECORD_PLAINTEXT, 'f');
  inbox().queue_binary(phone_record(full, 0));
  inbox().queue_binary(std::string(MAX_RECORD_MESSAGE + 1, 'x'));
  EXPECT_EQ(read(MAX_RECORD_PLAINTEXT), full);
  // An oversized message gives the same error text as a bad tag and also advances the counter, so
  // the two reads leave it at 2.
  EXPECT_EQ(read(), failure("decrypt failed"));
  EXPECT_EQ(inbox().refused, 1u) << "refused by the connection, unread";
  // The limit given to the connection is the largest sealed record, whatever the caller's buffer
  // size: the second read had a 4096-byte buffer and still asked for 1'048'592.
  EXPECT_EQ(inbox().limits, (std::vector<std::size_t>{1'048'592, 1'048'592}));
  EXPECT_EQ(tunnel_.recv_counter(), 2u);
}

// What a read returns after a sequence of messages: the bytes, or the failure text.
struct ReadCase {
  std::string why;
  std::function<void(MemoryRelay::End&)> queue;
  Result<std::string> result;
};

TEST_F(TunnelTest, MessagesOtherThanRecords) {
  using Kind = RelayMessageKind;
  // Where a record is queued behind an ending message, the expected "" shows that the stream ended
  // before reaching it. Where messages are skipped, the record behind them is sealed with counter
  // 0, so it opens only if skipped messages leave the receive counter alone.
  const ReadCase cases[] = {
      {"peer_left ends the stream", [](auto& in) { in.queue_text(R"({"t":"peer_left"})"); }, ""},
      {"peer_left anywhere in a text, unparsed",
       [](auto& in) {
         in.queue_text("xx peer_left yy");
         in.queue_binary(phone_record("after", 0));
       },
       ""},
      {"other texts are skipped",
       [](auto& in) {
         in.queue_text(R"({"t":"joined"})");
         in.queue_text("not json");
         in.queue_text("peer-left");
         in.queue_binary(phone_record("data", 0));
       },
       "data"},
      {"pings, pongs and other kinds are skipped",
       [](auto& in) {
         in.queue(Kind::Ping);
         in.queue(Kind::Pong);
         in.queue(Kind::Other);
         in.queue_binary(phone_record("data", 0));
       },
       "data"},
      {"a close message ends the stream",
       [](auto& in) {
         in.queue(Kind::Close);
         in.queue_binary(phone_record("after", 0));
       },
       ""},
      {"a normal closure ends the stream", [](auto& in) { in.queue(Kind::Closed); }, ""},
      {"a read failure carries the client's text", [](auto& in) { in.queue_failure("connection reset"); },
       failure("connection reset")},
  };
  for (const auto& c : cases) {
    MemoryRelay relay;
    Tunnel tunnel(relay.connect(MemoryRelay::RECEIVER), SecretKey(bytes32(KEY_HEX)));
    c.queue(relay.end(MemoryRelay::RECEIVER));
    std::string buffer(64, '\0');
    auto got = tunnel.read_some(buffer);
    // Turns the byte count into the bytes themselves, so successes and failures can be compared
    // with the table in one step.
    Result<std::string> result = got ? Result<std::string>(buffer.substr(0, *got)) : failure(got.error());
    EXPECT_EQ(result, c.result) << c.why;
  }
}

TEST_F(TunnelTest, SendFailureCarriesTheClientsText) {
  relay_.end(MemoryRelay::RECEIVER).send_error = "broken pipe";
  ASSERT_TRUE(tunnel_.write_all("x"));
  EXPECT_EQ(tunnel_.flush(), failure("broken pipe"));
  // This write holds exactly one full record, which is enough to send at once, so the error comes
  // from write_all without a flush.
  EXPECT_EQ(tunnel_.write_all(std::string(MAX_RECORD_PLAINTEXT, 'y')), failure("broken pipe"))
      << "a full record leaving during a write fails the write";
}

TEST_F(TunnelTest, FailedSendLeavesNothingBuffered) {
  relay_.end(MemoryRelay::RECEIVER).send_error = "broken pipe";
  EXPECT_EQ(tunnel_.write_all(std::string(MAX_RECORD_PLAINTEXT, 'y')), failure("broken pipe"));
  EXPECT_EQ(tunnel_.buffered_for_sending(), 0u);
  // A later write is cut into whole records again, not buffered without end.
  relay_.end(MemoryRelay::RECEIVER).send_error.reset();
  // Sends work again from here. If the failed 'y' bytes had been kept, they would fill this record
  // and the remainder would not be 3.
  ASSERT_TRUE(tunnel_.write_all(std::string(MAX_RECORD_PLAINTEXT + 3, 'z')));
  EXPECT_EQ(tunnel_.buffered_for_sending(), 3u);
  ASSERT_EQ(sent().size(), 1u);
  // The failed attempt had already sealed data with nonce 0. Using that nonce again for other
  // bytes under the same key would break the cipher's guarantees, so the counter moves on even
  // though nothing was sent.
  EXPECT_EQ(open_sent(sent()[0], 1), std::string(MAX_RECORD_PLAINTEXT, 'z'))
      << "the failed record used counter 0";
}

TEST_F(TunnelTest, ClosingDropsTheConnection) {
  EXPECT_FALSE(relay_.end(MemoryRelay::RECEIVER).closed);
  tunnel_.close();
  EXPECT_TRUE(relay_.end(MemoryRelay::RECEIVER).closed);
  EXPECT_EQ(tunnel_.flush(), Result<void>()) << "nothing buffered, nothing to send";
  // A full record is needed to see the error, because a smaller write would only be buffered and
  // would not touch the connection.
  EXPECT_EQ(tunnel_.write_all(std::string(MAX_RECORD_PLAINTEXT, 'y')), failure("tunnel closed"));
  EXPECT_EQ(read(), failure("tunnel closed"));
  // Closing an already closed tunnel must do no harm.
  tunnel_.close();
}

TEST(TunnelLifetime, DestroyingTheTunnelClosesTheConnection) {
  MemoryRelay relay;
  { Tunnel tunnel(relay.connect(MemoryRelay::RECEIVER), SecretKey(bytes32(KEY_HEX))); }
  EXPECT_TRUE(relay.end(MemoryRelay::RECEIVER).closed);
}

// The RFC 7748 section 6.1 key pairs: the receiver is Alice, the phone Bob.
constexpr std::string_view RECEIVER_PRIVATE =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view RECEIVER_PUBLIC =
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view PHONE_PRIVATE = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view PHONE_PUBLIC = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

// Runs the receiver's side with a fixed key pair, so the derived key and fingerprint are
// repeatable. The connection is dropped on return, while the relay end keeps what was sent for the
// test to inspect.
Result<HandshakeOutcome> receiver_handshake(MemoryRelay& relay, std::string_view code = "ABC123") {
  auto own = X25519KeyPair::from_private_key(bytes32(RECEIVER_PRIVATE));
  if (!own) return failure(own.error());
  auto connection = relay.connect(MemoryRelay::RECEIVER);
  return handshake(*connection, code, *own);
}

TEST(Handshake, KeyAndFingerprintFromBothPublicKeys) {
  MemoryRelay relay;
  auto& in = relay.end(MemoryRelay::RECEIVER);
  in.queue_text(R"({"t":"joined"})");
  in.queue(RelayMessageKind::Ping);
  in.queue_binary(from_hex(PHONE_PUBLIC));
  auto outcome = receiver_handshake(relay);
  ASSERT_TRUE(outcome) << outcome.error();
  // Exactly one message goes out: the raw 32-byte public key, with no tag, because no session key
  // exists yet.
  EXPECT_EQ(relay.end(MemoryRelay::RECEIVER).sent, std::vector<std::string>{from_hex(RECEIVER_PUBLIC)});
  // HKDF-SHA256 of the RFC's shared secret, salt "ABC123", info "tolvar-v1", computed independently.
  EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(outcome->session_key.view().data()), 32)),
            "b3ee84dfeafbc643c2d83b02ab84aa3b1ef0509978fdf26132e3c29ce7659fc9");
  EXPECT_EQ(outcome->fingerprint, "9962 · 5B51");
}

TEST(Handshake, SendsItsKeyBeforeReadingAnything) {
  MemoryRelay relay;
  relay.end(MemoryRelay::RECEIVER).send_error = "connection refused";
  EXPECT_EQ(receiver_handshake(relay).error(), "connection refused");
  // The relay end notes a limit for each receive, so an empty list shows that the handshake
  // stopped at the failed send without trying to read.
  EXPECT_TRUE(relay.end(MemoryRelay::RECEIVER).limits.empty());
}

TEST(Handshake, Failures) {
  using Kind = RelayMessageKind;
  struct Case {
    std::string why;
    std::function<void(MemoryRelay::End&)> queue;
    std::string text;
  };
  // A "peer_left" text is skipped here like any other text, whereas an open tunnel treats it as
  // the end of the stream. The wrong-sized key queued behind it proves that reading went on.
  const Case cases[] = {
      {"33 bytes", [](auto& in) { in.queue_binary(std::string(33, 'k')); }, "unexpected handshake frame"},
      {"31 bytes", [](auto& in) { in.queue_binary(std::string(31, 'k')); }, "unexpected handshake frame"},
      {"an empty binary message", [](auto& in) { in.queue_binary(""); }, "unexpected handshake frame"},
      {"longer than any record", [](auto& in) { in.queue_binary(std::string(MAX_RECORD_MESSAGE + 1, 'k')); },
       "unexpected handshake frame"},
      {"texts, pings and pongs are skipped first",
       [](auto& in) {
         in.queue_text("peer_left");
         in.queue(Kind::Pong);
         in.queue_binary(std::string(33, 'k'));
       },
       "unexpected handshake frame"},
      {"another kind of message", [](auto& in) { in.queue(Kind::Other); }, "unexpected handshake frame"},
      {"a close message", [](auto& in) { in.queue(Kind::Close); }, "relay closed during handshake"},
      {"a normal closure", [](auto& in) { in.queue(Kind::Closed); }, "relay closed during handshake"},
      {"a read failure", [](auto& in) { in.queue_failure("connection reset by peer"); },
       "connection reset by peer"},
      {"an all-zero key (a low-order point)", [](auto& in) { in.queue_binary(std::string(32, '\0')); },
       "key exchange failed: the phone's public key gives an all-zero shared secret"},
  };
  for (const auto& c : cases) {
    MemoryRelay relay;
    c.queue(relay.end(MemoryRelay::RECEIVER));
    auto outcome = receiver_handshake(relay);
    ASSERT_FALSE(outcome) << c.why;
    EXPECT_EQ(outcome.error(), c.text) << c.why;
  }
}

TEST(Handshake, GeneratedKeysDifferEachTime) {
  std::vector<std::string> sent_keys;
  for (int i = 0; i < 2; ++i) {
    MemoryRelay relay;
    relay.end(MemoryRelay::RECEIVER).queue_binary(from_hex(PHONE_PUBLIC));
    auto connection = relay.connect(MemoryRelay::RECEIVER);
    // Without a key pair argument, handshake makes its own, so two runs against the same phone key
    // must send different public keys.
    auto outcome = handshake(*connection, "ABC123");
    ASSERT_TRUE(outcome) << outcome.error();
    sent_keys.push_back(relay.end(MemoryRelay::RECEIVER).sent.at(0));
  }
  EXPECT_EQ(sent_keys[0].size(), 32u);
  EXPECT_NE(sent_keys[0], sent_keys[1]);
}

// A whole receive session through the relay: the phone's side is built here
// from the same primitives, with its own direction bytes.
class PairedSession {
 public:
  PairedSession() {
    shared_.set_dest(folder_ / "inbox");
    shared_.set_device_name("Studio");
  }

  // The phone sends its key first (the relay holds it), the receiver runs its
  // handshake, then the phone finishes its own from the receiver's key.
  void pair(std::string_view code = "K7P-2QX") {
    // The order matters on a single thread: handshake reads the phone's key from the inbox, and
    // with the key not yet queued it would find the relay closed. The assertions here only leave
    // this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    auto phone_connection = relay_.connect(MemoryRelay::PHONE);
    auto phone_keys = X25519KeyPair::from_private_key(bytes32(PHONE_PRIVATE));
    ASSERT_TRUE(phone_keys);
    const PublicKey& phone_public = phone_keys->public_key();
    ASSERT_TRUE(phone_connection->send_binary(
        std::string_view(reinterpret_cast<const char*>(phone_public.data()), phone_public.size())));

    receiver_connection_ = relay_.connect(MemoryRelay::RECEIVER);
    auto outcome = handshake(*receiver_connection_, code);
    ASSERT_TRUE(outcome) << outcome.error();
    // Kept with the connection until run_session moves both into a tunnel, so each call to pair
    // allows one session.
    receiver_key_ = std::move(outcome->session_key);

    auto receiver_public = phone_connection->receive(MAX_RECORD_MESSAGE);
    ASSERT_TRUE(receiver_public && receiver_public->data.size() == 32);
    const PublicKey receiver_key = bytes32(to_hex(receiver_public->data));
    auto secret = phone_keys->shared_secret(receiver_key);
    ASSERT_TRUE(secret);
    auto phone_key = derive_session_key(*secret, code);
    ASSERT_TRUE(phone_key);
    // The receiver's key comes first on both sides; swapping the arguments would give the phone
    // another digest and so another fingerprint.
    auto digest = key_pair_digest(receiver_key, phone_public);
    ASSERT_TRUE(digest);
    EXPECT_EQ(channel_fingerprint(*digest), outcome->fingerprint) << "both sides show the same fingerprint";
    // PHONE_SIDE swaps the directions, so this tunnel seals with 0x02 and opens with 0x01. It is
    // built only now because it needs the finished key.
    phone_.emplace(std::move(phone_connection), std::move(*phone_key), PHONE_SIDE);
  }

  void phone_sends(const Json& message) { phone_sends_raw(message_frame(message)); }
  void phone_sends_raw(std::string_view bytes) {
    ASSERT_TRUE(phone_->write_all(bytes));
    ASSERT_TRUE(phone_->flush());
  }

  Result<void> run_session() {
    return run_receive_session(
        std::make_unique<Tunnel>(std::move(receiver_connection_), std::move(receiver_key_)), shared_,
        events_.sink(), VIA_TOLVAR);
  }

  // Everything the receiver answered, as the phone reads it.
  std::vector<std::string> answers() {
    std::vector<std::string> bodies;
    while (true) {
      // Any failed read ends the loop, including the one that finds no more messages. Call this
      // after run_session, when the receiver's answers are all waiting.
      auto frame = read_frame(*phone_);
      if (!frame) break;
      bodies.push_back(to_wire_json(*frame));
    }
    return bodies;
  }

  // Members are destroyed in reverse order, so the phone's tunnel and the receiver's connection go
  // before the relay that made them.
  TempDir folder_;
  SharedSettings shared_;
  EventLog events_;
  MemoryRelay relay_;
  std::unique_ptr<RelayConnection> receiver_connection_;
  SecretKey receiver_key_;
  std::optional<Tunnel> phone_;
};

class SessionOverTunnel : public ::testing::Test, public PairedSession {};

TEST_F(SessionOverTunnel, DeliversFilesCutIntoRecordsAnyWay) {
  ASSERT_NO_FATAL_FAILURE(pair());
  std::string big(MAX_RECORD_PLAINTEXT + MAX_RECORD_PLAINTEXT / 2 + 3, '\0');
  // The shifted term changes the pattern every 512 bytes, so neighbouring blocks differ and a
  // misplaced one would show up in the comparison and the hash.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) ^ (i >> 9));
  const std::string small = "tiny file";

  phone_sends({{"t", "HELLO"}, {"device", "iPhone"}, {"files", 2}, {"bytes", big.size() + small.size()}});
  // The first file's announcement, content and check in one stream of
  // writes: a full record leaves in the middle of the content, and the last
  // record holds the end of the content and the whole "VERIFY" frame.
  ASSERT_TRUE(phone_->write_all(message_frame({{"t", "FILE"}, {"name", "clip.mov"}, {"size", big.size()}})));
  ASSERT_TRUE(phone_->write_all(big));
  ASSERT_TRUE(phone_->write_all(message_frame({{"t", "VERIFY"}, {"sha256", sha256_hex(big)}})));
  ASSERT_TRUE(phone_->flush());
  // The second file a byte per record.
  const std::string second = message_frame({{"t", "FILE"}, {"name", "note.txt"}, {"size", small.size()}}) +
                             small + message_frame({{"t", "VERIFY"}, {"sha256", sha256_hex(small)}});
  // Each byte travels as its own 17-byte record, so the session has to assemble frame headers,
  // JSON and content across many reads.
  for (char byte : second) {
    ASSERT_TRUE(phone_->write_all(std::string(1, byte)));
    ASSERT_TRUE(phone_->flush());
  }
  phone_sends({{"t", "BYE"}});

  ASSERT_EQ(run_session(), Result<void>());
  EXPECT_EQ(folder_.read("inbox/clip.mov"), big);
  EXPECT_EQ(folder_.read("inbox/note.txt"), small);
  EXPECT_TRUE(relay_.end(MemoryRelay::RECEIVER).closed) << "the session discards the tunnel";

  const auto replies = answers();
  // WELCOME, then READY and RESULT for each of the two files; BYE gets no answer.
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_TRUE(replies[0].ends_with(R"("name":"Studio","t":"WELCOME","v":1})")) << replies[0];
  EXPECT_EQ(replies[1], R"({"t":"READY"})");
  EXPECT_EQ(replies[2], R"({"ok":true,"sha256":")" + sha256_hex(big) + R"(","t":"RESULT"})");
  EXPECT_EQ(replies[4], R"({"ok":true,"sha256":")" + sha256_hex(small) + R"(","t":"RESULT"})");
  EXPECT_EQ(relay_.end(MemoryRelay::RECEIVER).sent.size(), 1 + replies.size())
      << "the key, then one record per frame";

  auto started = events_.take_only<server_event::SessionStarted>();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].via, "Tolvar");
}

TEST_F(SessionOverTunnel, PhoneLeavingBetweenFramesEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(pair());
  phone_sends({{"t", "HELLO"}, {"device", "iPhone"}});
  // Queued as plain text, because it comes from the relay and not from the phone's tunnel. The
  // session answers HELLO, then meets the end of the stream where the next frame should start,
  // which is reported as a failure.
  relay_.end(MemoryRelay::RECEIVER).queue_text(R"({"t":"peer_left"})");
  EXPECT_EQ(run_session(), failure("failed to fill whole buffer"));
}

TEST_F(SessionOverTunnel, RecordWithABadTagEndsTheSessionMidFile) {
  ASSERT_NO_FATAL_FAILURE(pair());
  phone_sends({{"t", "HELLO"}, {"device", "iPhone"}});
  phone_sends({{"t", "FILE"}, {"name", "a.jpg"}, {"size", 10}});
  ASSERT_TRUE(phone_->write_all("12345"));
  ASSERT_TRUE(phone_->flush());
  auto& inbox = relay_.end(MemoryRelay::RECEIVER).inbox;
  // The last queued message is the sealed "12345", and byte 2 is the ciphertext of '3'. Only 5 of
  // the announced 10 bytes were sent, so the session is in the middle of the file when the tag
  // check fails.
  inbox.back().value().data[2] ^= 0x40;
  EXPECT_EQ(run_session(), failure("decrypt failed"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "inbox/a.jpg.part"));
}

TEST(SessionOverTunnelFaults, EachFailingSendOrReceiveEndsTheSessionWithItsText) {
  auto attempt = [](std::optional<std::size_t> fail_step, std::size_t& steps) -> Result<void> {
    PairedSession session;
    session.pair();
    session.phone_sends({{"t", "HELLO"}, {"device", "iPhone"}});
    session.phone_sends({{"t", "FILE"}, {"name", "a.jpg"}, {"size", 5}});
    session.phone_sends_raw("12345");
    session.phone_sends({{"t", "VERIFY"}, {"sha256", sha256_hex("12345")}});
    session.phone_sends({{"t", "BYE"}});
    auto& receiver = session.relay_.end(MemoryRelay::RECEIVER);
    // Pairing has already used this relay end, so the count restarts here and step 0 is the
    // session's first receive.
    receiver.steps = 0;
    receiver.fail_step = fail_step;
    auto outcome = session.run_session();
    steps = receiver.steps;
    EXPECT_TRUE(receiver.closed);
    // No partly received file may remain, whichever step failed.
    EXPECT_FALSE(std::filesystem::exists(session.folder_ / "inbox/a.jpg.part"))
        << "step " << fail_step.value_or(0);
    return outcome;
  };
  std::size_t total = 0;
  // The run without a fault measures how many sends and receives a session makes; the loop below
  // then repeats it with a new session for each step, failing that one alone.
  ASSERT_EQ(attempt(std::nullopt, total), Result<void>());
  // HELLO read, WELCOME sent, FILE read, READY sent, content and VERIFY read, RESULT sent, BYE read.
  constexpr std::string_view STEPS = "rsrsrrsr";
  ASSERT_EQ(total, STEPS.size());
  // For example, step 3 is the 's' that sends READY and must end in the send failure, while step 5
  // is the 'r' that reads VERIFY and must end in the receive failure.
  for (std::size_t step = 0; step < total; ++step) {
    std::size_t ignored = 0;
    EXPECT_EQ(attempt(step, ignored),
              failure(STEPS[step] == 'r' ? "injected receive failure" : "injected send failure"))
        << "step " << step;
  }
}

TEST_F(SessionOverTunnel, PairingCodesDifferingInCaseDoNotTalk) {
  // The phone derives its key from "k7p-2qx" while the receiver used "K7P-2QX".
  auto phone_connection = relay_.connect(MemoryRelay::PHONE);
  auto phone_keys = X25519KeyPair::from_private_key(bytes32(PHONE_PRIVATE));
  ASSERT_TRUE(phone_keys);
  ASSERT_TRUE(phone_connection->send_binary(from_hex(PHONE_PUBLIC)));
  auto receiver_connection = relay_.connect(MemoryRelay::RECEIVER);
  auto outcome = handshake(*receiver_connection, "K7P-2QX");
  // The handshake succeeds despite the different codes, because only public keys are exchanged and
  // the code enters later, when the session key is derived. The mismatch first shows when a record
  // is opened.
  ASSERT_TRUE(outcome);
  auto receiver_public = phone_connection->receive(MAX_RECORD_MESSAGE);
  ASSERT_TRUE(receiver_public);
  auto secret = phone_keys->shared_secret(bytes32(to_hex(receiver_public->data)));
  ASSERT_TRUE(secret);
  auto phone_key = derive_session_key(*secret, "k7p-2qx");
  ASSERT_TRUE(phone_key);
  Tunnel phone(std::move(phone_connection), std::move(*phone_key), PHONE_SIDE);
  ASSERT_TRUE(phone.write_all(message_frame({{"t", "HELLO"}})));
  ASSERT_TRUE(phone.flush());
  Tunnel receiver(std::move(receiver_connection), std::move(outcome->session_key));
  char buffer[16];
  EXPECT_EQ(receiver.read_some(buffer), failure("decrypt failed"));
}

}  // namespace
}  // namespace kesto
