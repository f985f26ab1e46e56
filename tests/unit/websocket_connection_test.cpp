/*
 * Runs the relay client against loopback servers whose scripts answer, stay silent, drop the
 * connection or send frames built by hand, and checks what connecting, receiving and sending
 * report. URL parsing comes first and needs no network; plain connections, timeouts, TLS and an
 * encrypted tunnel follow. A test typically connects, receives, and then asks server.seen(n) for
 * the server's own record of its connections, such as request target, close code and errors. A
 * connection can end with a message kind or with a failure text, and many tests also check what
 * the calls after that end give.
 */
#include "relay/websocket_connection.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "relay/tunnel.h"
#include "relay/tunnel_crypto.h"
#include "support/loopback_websocket_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace kesto {
namespace {

using testing::LoopbackWebSocketServer;
using testing::ScopedEnv;
using testing::ServerMessage;
using testing::ServerPeer;
using testing::TempDir;
using testing::TestAuthority;
using testing::WebSocketSeen;

// What the relay worker sends: the bearer token and the key sit in the query.
constexpr std::string_view RELAY_TARGET = "/ws/relay/abc?token=SECRET&role=host&app_key=k&device_id=-3";

// Builds repeatable test data. Because 131 is odd, i * 131 runs through all 256 byte values in
// every 256 steps, and the XOR with i >> 11 changes the sequence every 2048 bytes, so neighbouring
// blocks differ and a lost or swapped one shows. Byte 0 is 0, byte 1 is 131, and byte 2048 is 0 ^
// 1 = 1.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 11));
  return bytes;
}

// A frame header written by hand: FIN, the opcode, unmasked, and the length
// in its shortest form, so that it can announce more than is ever sent.
std::string frame_header(unsigned char opcode, std::uint64_t length) {
  std::string header{static_cast<char>(0x80 | opcode)};
  // Lengths up to 125 fit into the second byte itself; 126 there announces two length bytes and
  // 127 announces eight. A length of 100 becomes 0x64, while 1 << 30 becomes 127 followed by 00 00
  // 00 00 40 00 00 00.
  if (length < 126) return header + static_cast<char>(length);
  const int bytes = length <= 0xffff ? 2 : 8;
  header += static_cast<char>(bytes == 2 ? 126 : 127);
  // The most significant byte goes first, as the protocol asks: for two bytes the shift is 8 and
  // then 0.
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
    header += static_cast<char>((length >> shift) & 0xff);
  return header;
}

// The failure text of a connect that must fail; empty (and a test failure) when it connects.
std::string connect_failure(const std::string& url) {
  auto connected = connect_relay(url);
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to return a
  // string. The next line therefore still has to handle a connect that succeeded, which has no
  // error to read.
  EXPECT_FALSE(connected) << url;
  return connected ? std::string() : connected.error();
}

class WebSocketTest : public ::testing::Test {
 protected:
  ScopedEnv no_extra_roots_{"KESTO_CA_FILE", nullptr};
};

TEST(RelayUrl, PartsOfAcceptedUrls) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  // The scheme gives the default port, 80 or 443, and host_header names a port only in the cases
  // whose URL names one. The brackets of an IPv6 address are dropped from host but stay in
  // host_header.
  const Case cases[] = {
      {"ws://relay.example/ws/relay/s1?token=t&role=host", false, "relay.example", "80", "relay.example",
       "/ws/relay/s1?token=t&role=host"},
      {"wss://relay.example/ws", true, "relay.example", "443", "relay.example", "/ws"},
      {"wss://relay.example:8443/ws", true, "relay.example", "8443", "relay.example:8443", "/ws"},
      {"WSS://Relay.Example/ws", true, "Relay.Example", "443", "Relay.Example", "/ws"},  // scheme in any case
      {"ws://127.0.0.1:5000", false, "127.0.0.1", "5000", "127.0.0.1:5000", "/"},        // no path
      {"ws://127.0.0.1:5000?a=1", false, "127.0.0.1", "5000", "127.0.0.1:5000", "/?a=1"},
      {"ws://[::1]:5000/x", false, "::1", "5000", "[::1]:5000", "/x"},
      {"wss://[::1]/x", true, "::1", "443", "[::1]", "/x"},
      // Values go out as they are: nothing is percent-encoded or decoded.
      {"ws://h/ws/relay/a b?token=x&y z%41", false, "h", "80", "h", "/ws/relay/a b?token=x&y z%41"},
      {"ws://h/p?q=http://x:1/@", false, "h", "80", "h", "/p?q=http://x:1/@"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_relay_url(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(parsed->secure, c.secure) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->host_header, c.host_header) << c.url;
    EXPECT_EQ(parsed->target, c.target) << c.url;
  }
}

TEST(RelayUrl, UrlInTextsLosesItsQuery) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"wss://relay.example/ws/relay/s?token=SECRET&app_key=k", "wss://relay.example/ws/relay/s"},
      {"ws://h/a?b?c", "ws://h/a"},
      {"ws://h/a\nb\x7f",
       "ws://h/a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"ws://h/" + std::string(300, 'x'), "ws://h/" + std::string(193, 'x') + "..."},
      // Cut before a sequence that would be split.
      {"ws://h/" + std::string(192, 'x') + "\xC3\xA9", "ws://h/" + std::string(192, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_text(c.url), c.shown) << c.url;
}

TEST_F(WebSocketTest, ConnectFailuresAreOneLineWithoutTheQuery) {
  // A port that nothing listens on: bound, then released.
  std::uint16_t closed_port = 0;
  {
    LoopbackWebSocketServer gone([](ServerPeer&) {});
    closed_port = gone.port();
  }
  // The last argument is the HTTP status given to the opening request. Even 200 is a refusal here,
  // because a WebSocket opening succeeds only with status 101.
  LoopbackWebSocketServer forbidden([](ServerPeer&) {}, nullptr, 403);
  LoopbackWebSocketServer plain_http([](ServerPeer&) {}, nullptr, 200);
  const std::string query = "?token=SECRET&app_key=SECRET";
  struct Case {
    std::string url;
    std::string text;
  };
  // A port has to be a number from 1 to 65535, so 0, 65536, 8a, 1:2 and an empty port all give the
  // same text. The texts about the URL repeat it only up to its question mark, and CR and LF each
  // become one replacement character.
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/ws" + query, "Connection refused"},
      {forbidden.url("/ws" + query), "The WebSocket handshake was declined by the remote peer (HTTP 403)"},
      {plain_http.url("/ws" + query), "The WebSocket handshake was declined by the remote peer (HTTP 200)"},
      {"ftp://127.0.0.1/ws" + query, "the relay URL must start with ws:// or wss://: ftp://127.0.0.1/ws"},
      {"https://127.0.0.1/ws" + query, "the relay URL must start with ws:// or wss://: https://127.0.0.1/ws"},
      {"127.0.0.1/ws" + query, "the relay URL must start with ws:// or wss://: 127.0.0.1/ws"},
      {"", "the relay URL must start with ws:// or wss://: "},
      {"ws://", "malformed relay URL (no host): ws://"},
      {"ws://:80/ws" + query, "malformed relay URL (no host): ws://:80/ws"},
      {"ws://" + query, "malformed relay URL (no host): ws://"},
      {"ws://h:0/ws" + query, "malformed relay URL (bad port): ws://h:0/ws"},
      {"ws://h:65536/ws" + query, "malformed relay URL (bad port): ws://h:65536/ws"},
      {"ws://h:8a/ws" + query, "malformed relay URL (bad port): ws://h:8a/ws"},
      {"ws://h:/ws" + query, "malformed relay URL (bad port): ws://h:/ws"},
      {"ws://h:1:2/ws" + query, "malformed relay URL (bad port): ws://h:1:2/ws"},
      {"ws://[::1]x/ws" + query, "malformed relay URL (bad port): ws://[::1]x/ws"},
      {"ws://[::1/ws" + query, "malformed relay URL (bad IPv6 address): ws://[::1/ws"},
      {"ws://[zz]:80/ws" + query, "malformed relay URL (bad IPv6 address): ws://[zz]:80/ws"},
      {"ws://ann:pw@h/ws" + query, "malformed relay URL (user information): ws://ann:pw@h/ws"},
      // A line break would let the target carry a header of its own.
      {"ws://h/ws\r\nX-Evil: 1" + query,
       "malformed relay URL (control character): ws://h/ws\xEF\xBF\xBD\xEF\xBF\xBDX-Evil: 1"},
  };
  for (const auto& c : cases) {
    const std::string text = connect_failure(c.url);
    EXPECT_EQ(text, c.text) << c.url;
    // The query carries the bearer token, so it must not reach any failure text, whichever step
    // failed.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << c.url;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << c.url;
  }
}

TEST_F(WebSocketTest, TextAndBinaryBothWays) {
  // 256 bytes of the pattern hold every byte value exactly once, so the echo shows that none is
  // altered on the way.
  const std::string all_bytes = pattern(256);
  LoopbackWebSocketServer server([](ServerPeer& peer) {
    peer.send_text("h\xC3\xA9llo {\"t\":\"joined\"}");
    peer.send_binary(std::string("\0\x01\xff", 3));
    // An empty message is still a message: the client has to report it as Binary without data, not
    // skip it or take it for the end.
    peer.send_binary("");
    const auto got = peer.read();
    peer.send_binary(got.kind == ServerMessage::Binary ? got.data : "not binary");
    peer.read_until_closed();
  });
  auto connection = connect_relay(server.url(RELAY_TARGET));
  ASSERT_TRUE(connection) << connection.error();
  struct Expected {
    RelayMessageKind kind;
    std::string data;
  };
  const Expected expected[] = {
      {RelayMessageKind::Text, "h\xC3\xA9llo {\"t\":\"joined\"}"},
      {RelayMessageKind::Binary, std::string("\0\x01\xff", 3)},
      {RelayMessageKind::Binary, ""},
  };
  for (const auto& e : expected) {
    auto message = (*connection)->receive(1000);
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->kind, e.kind);
    EXPECT_EQ(message->data, e.data);
  }
  ASSERT_TRUE((*connection)->send_binary(all_bytes));
  auto echoed = (*connection)->receive(1000);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->kind, RelayMessageKind::Binary);
  EXPECT_EQ(echoed->data, all_bytes) << "the server got every byte as sent";
  // The script waits in read_until_closed, so the client's connection has to go before the
  // server's record of it can be complete.
  connection->reset();
  EXPECT_TRUE(server.seen(1)[0].errors.empty());
}

TEST_F(WebSocketTest, OpeningRequestIsThePlainHandshakeForTheUrlsTarget) {
  LoopbackWebSocketServer server([](ServerPeer& peer) { peer.read_until_closed(); });
  const std::string suffixes[] = {std::string(RELAY_TARGET), "", "?only=query", "/p/../q"};
  for (const auto& suffix : suffixes) {
    auto connection = connect_relay(server.url(suffix));
    ASSERT_TRUE(connection) << suffix << ": " << connection.error();
  }
  const auto seen = server.seen(4);
  // What each suffix must turn into: an empty path becomes a slash, a query without a path gets a
  // slash in front, and /p/../q goes out without being normalised.
  const std::string targets[] = {std::string(RELAY_TARGET), "/", "/?only=query", "/p/../q"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].target, targets[i]);
    std::set<std::string> names;
    for (const auto& header : seen[i].headers) names.insert(header.first);
    // No subprotocol, no extension (compression), nothing beyond the five the protocol asks for.
    EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                            "sec-websocket-version"}))
        << targets[i];
    EXPECT_EQ(seen[i].header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen[i].header("sec-websocket-version"), "13");
  }
}

TEST_F(WebSocketTest, MessagesOverTheLimitAreRefused) {
  struct Case {
    std::size_t limit;
    std::size_t size;
    bool text;
    RelayMessageKind kind;
  };
  // Most limits are tried with a message of exactly that size, which passes, and with one byte
  // more, which does not. Text is counted in bytes just like binary.
  const Case cases[] = {
      {10, 11, false, RelayMessageKind::Oversized},
      {10, 10, false, RelayMessageKind::Binary},
      {10, 11, true, RelayMessageKind::Oversized},
      {10, 10, true, RelayMessageKind::Text},
      {0, 1, false, RelayMessageKind::Oversized},  // 0 is a limit, not "unlimited"
      {0, 0, false, RelayMessageKind::Binary},
      {MAX_RECORD_MESSAGE, MAX_RECORD_MESSAGE + 1, false, RelayMessageKind::Oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", " + std::to_string(c.size) + " bytes");
    LoopbackWebSocketServer server([&](ServerPeer& peer) {
      const std::string bytes(c.size, 'a');
      c.text ? peer.send_text(bytes) : peer.send_binary(bytes);
      peer.read_until_closed();
    });
    auto connection = connect_relay(server.url("/ws"));
    ASSERT_TRUE(connection) << connection.error();
    auto message = (*connection)->receive(c.limit);
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->kind, c.kind);
    if (c.kind == RelayMessageKind::Oversized) {
      EXPECT_TRUE(message->data.empty());
      // The client said why it gave up (a limit of 0 is checked after one byte
      // and just drops the connection); nothing more can be read.
      EXPECT_EQ(server.seen(1)[0].close_code, c.limit > 0 ? 1009 : 0);
      // Oversized is reported once and ends the connection, so the next receive fails instead of
      // going on to a following message.
      auto after = (*connection)->receive(c.limit);
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error(), "the relay connection has ended");
      EXPECT_FALSE((*connection)->send_binary("x"));
    } else {
      EXPECT_EQ(message->data.size(), c.size);
    }
  }
}

TEST_F(WebSocketTest, FramesOfAMessageAreJoinedAndCountedTogether) {
  struct Case {
    std::size_t limit;
    RelayMessageKind kind;
  };
  // The twelve bytes arrive in several frames, each of them shorter than both limits. Only the
  // running total can pass 11, so this shows that the limit applies to the joined message.
  const Case cases[] = {{12, RelayMessageKind::Binary}, {11, RelayMessageKind::Oversized}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    LoopbackWebSocketServer server([](ServerPeer& peer) {
      peer.send_binary_in_frames("abcdefghijkl", 4);
      peer.read_until_closed();
    });
    auto connection = connect_relay(server.url("/ws"));
    ASSERT_TRUE(connection) << connection.error();
    auto message = (*connection)->receive(c.limit);
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->kind, c.kind);
    EXPECT_EQ(message->data, c.kind == RelayMessageKind::Binary ? "abcdefghijkl" : "");
  }
}

TEST_F(WebSocketTest, OversizedMessageIsRefusedByItsHeaderBeforeAnyPayload) {
  // The header announces a gibibyte that never comes: only a refusal by the
  // header can return before the server goes on.
  LoopbackWebSocketServer server([](ServerPeer& peer) {
    peer.send_raw(frame_header(0x2, std::uint64_t{1} << 30) + "abc");
    peer.read_until_closed();
  });
  auto connection = connect_relay(server.url("/ws"));
  ASSERT_TRUE(connection) << connection.error();
  // Should the client wait for the payload instead, this receive would sit there until the silence
  // timeout and give a failure text, not Oversized.
  auto message = (*connection)->receive(MAX_RECORD_MESSAGE);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->kind, RelayMessageKind::Oversized);
  EXPECT_EQ(server.seen(1)[0].close_code, 1009);
}

TEST_F(WebSocketTest, EndsOfTheConnection) {
  struct Case {
    const char* name;
    std::function<void(ServerPeer&)> script;
    // What the first receive gives: a kind, or a failure text.
    std::optional<RelayMessageKind> kind;
    std::string text;
  };
  // A close frame gives Close, and a transport that ends between messages gives Closed; both are
  // normal ends. An end inside a message, or a frame that breaks the protocol, gives a failure
  // text.
  const Case cases[] = {
      {"close frame", [](ServerPeer& peer) { peer.send_close(1000); }, RelayMessageKind::Close, ""},
      {"close frame going away", [](ServerPeer& peer) { peer.send_close(1001); }, RelayMessageKind::Close,
       ""},
      // The answer to the close then meets a closed connection.
      {"close frame, then TCP closed at once",
       [](ServerPeer& peer) {
         // A close frame by hand: 0x88 is FIN with opcode 8, 2 is the payload length, and 03 e8 is
         // the code 1000.
         peer.send_raw(std::string("\x88\x02\x03\xe8", 4));
         peer.drop();
       },
       RelayMessageKind::Close, ""},
      {"TCP closed between messages", [](ServerPeer& peer) { peer.drop(); }, RelayMessageKind::Closed, ""},
      {"TCP closed in a message",
       [](ServerPeer& peer) {
         // The header promises 100 bytes, but only 10 follow before the drop.
         peer.send_raw(frame_header(0x2, 100) + "only ten b");
         peer.drop();
       },
       std::nullopt, "the relay connection ended in the middle of a message"},
      // The protocol has the client fail the connection on such a text.
      {"text that is not UTF-8",
       [](ServerPeer& peer) {
         // Opcode 0x1 marks the frame as text, and the byte 0xff occurs in no valid UTF-8
         // sequence.
         peer.send_raw(frame_header(0x1, 2) + "\xff\xfe");
         peer.read_until_closed();
       },
       std::nullopt, "The WebSocket frame payload was not valid utf8"},
      {"masked frame from the server",
       [](ServerPeer& peer) {
         // 0x82 is a final binary frame, and 0x81 sets the mask bit with a length of 1. Four mask
         // bytes and one payload byte follow. Only clients may mask their frames, so the client
         // has to fail the connection.
         peer.send_raw(std::string("\x82\x81\x01\x02\x03\x04\x05", 7));
         peer.read_until_closed();
       },
       std::nullopt, "The WebSocket frame was masked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWebSocketServer server(c.script);
    auto connection = connect_relay(server.url("/ws"));
    ASSERT_TRUE(connection) << connection.error();
    auto message = (*connection)->receive(MAX_RECORD_MESSAGE);
    // The two outcomes go on differently. After a normal end the next receive succeeds and gives
    // Closed, even where the first gave Close; after a failure it fails again, with a general text
    // in place of the first reason.
    if (c.kind) {
      ASSERT_TRUE(message) << message.error();
      EXPECT_EQ(message->kind, *c.kind);
      // An ended connection stays ended, normally.
      auto after = (*connection)->receive(MAX_RECORD_MESSAGE);
      ASSERT_TRUE(after) << after.error();
      EXPECT_EQ(after->kind, RelayMessageKind::Closed);
    } else {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error(), c.text);
      auto after = (*connection)->receive(MAX_RECORD_MESSAGE);
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error(), "the relay connection has ended");
    }
    EXPECT_FALSE((*connection)->send_binary("x"));
  }
}

TEST_F(WebSocketTest, PingsAreAnsweredWhileReadingAndNeverReported) {
  LoopbackWebSocketServer server([](ServerPeer& peer) {
    peer.send_ping("p1");
    peer.send_pong("unasked");
    peer.send_ping("");
    peer.send_text("after");
    peer.read_until_closed();
  });
  auto connection = connect_relay(server.url("/ws"));
  ASSERT_TRUE(connection) << connection.error();
  // Two pings and a pong arrive before the text, yet the text has to be the first result: control
  // frames are dealt with inside receive. The limit of 100 is for messages.
  auto message = (*connection)->receive(100);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->kind, RelayMessageKind::Text);
  EXPECT_EQ(message->data, "after");
  ASSERT_TRUE((*connection)->send_binary("done"));
  connection->reset();
  const auto seen = server.seen(1);
  // Only the pings are answered, in order and with their payload returned, even when it is empty.
  // The unasked pong calls for no answer.
  EXPECT_EQ(seen[0].pongs, (std::vector<std::string>{"p1", ""}));
}

TEST_F(WebSocketTest, CloseDropsTheConnectionWithoutACloseFrame) {
  LoopbackWebSocketServer server([](ServerPeer& peer) { peer.read_until_closed(); });
  auto connection = connect_relay(server.url("/ws"));
  ASSERT_TRUE(connection) << connection.error();
  (*connection)->close();
  (*connection)->close();
  // close() has been called twice by now; the repeat must leave the connection in the same ended
  // state that the checks below expect.
  EXPECT_EQ(server.seen(1)[0].close_code, 0) << "no close frame";
  auto after = (*connection)->receive(10);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "the relay connection has ended");
  EXPECT_FALSE((*connection)->send_binary("x"));
}

TEST_F(WebSocketTest, FullRecordsBothWays) {
  // The record is as large as the limit passed to receive below, so a message of exactly that size
  // has to pass in both directions.
  const std::string record = pattern(MAX_RECORD_MESSAGE);
  LoopbackWebSocketServer server([](ServerPeer& peer) {
    // Echoes until the client is gone; read() then gives another kind, which ends the loop and
    // with it the script.
    for (auto got = peer.read(); got.kind == ServerMessage::Binary; got = peer.read())
      peer.send_binary(got.data);
  });
  auto connection = connect_relay(server.url("/ws"));
  ASSERT_TRUE(connection) << connection.error();
  // The rounds share one connection, so bytes left over in a buffer from one round would spoil the
  // next.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE((*connection)->send_binary(record));
    auto echoed = (*connection)->receive(MAX_RECORD_MESSAGE);
    ASSERT_TRUE(echoed) << echoed.error();
    ASSERT_EQ(echoed->kind, RelayMessageKind::Binary);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole records.
    EXPECT_TRUE(echoed->data == record) << "round " << round;
  }
}

// Over TLS, with an authority made by the test.
// Holds a server script until the test lets it go.
class Gate {
 public:
  void open() {
    // A promise throws when it is set twice, and a gate can be opened by release() and again by
    // the destructor of HeldServer. The exchange lets only the first call through.
    if (!opened_.exchange(true)) promise_.set_value();
  }
  void wait() const { future_.wait(); }

 private:
  std::promise<void> promise_;
  // Made from promise_ by a member initialiser, so promise_ has to be declared before it.
  std::shared_future<void> future_ = promise_.get_future().share();
  std::atomic<bool> opened_ = false;
};

// A server whose script may wait on the gate; the gate opens before the server
// waits for the script to end, however the test ends.
class HeldServer {
 public:
  explicit HeldServer(std::function<void(ServerPeer&, const Gate&)> script)
      : server_([this, script = std::move(script)](ServerPeer& peer) { script(peer, gate_); }) {}
  // The destructor body runs before any member is destroyed, so a script that still waits is let
  // go before server_ is torn down. Without this, a test that returns early from a failed ASSERT
  // could hang.
  ~HeldServer() { gate_.open(); }
  // The script passed to server_ keeps a pointer to this object, and a copy's script would go on
  // using the gate of the original. Deleting the copies also leaves the class without moves.
  HeldServer(const HeldServer&) = delete;
  HeldServer& operator=(const HeldServer&) = delete;

  std::string url(std::string_view rest) const { return server_.url(rest); }
  void release() { gate_.open(); }
  std::vector<WebSocketSeen> seen(std::size_t count) { return server_.seen(count); }

 private:
  // Declared before server_, so it is built first and destroyed last: the script can use the gate
  // for as long as the server exists.
  Gate gate_;
  LoopbackWebSocketServer server_;
};

// The failure texts expected below contain the number 300, so they have to change together with
// these values.
constexpr RelayTimeouts SHORT_TIMEOUTS{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};

// A listening socket that never accepts: the system completes the TCP
// handshake, and then nothing ever answers.
class DeafListener {
 public:
  // Port 0 has the system choose a free port, which url() reads back from the acceptor.
  DeafListener() {
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
  }
  std::string url(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/ws/relay/abc?token=SECRET";
  }

 private:
  // The acceptor is built on this context and has to be destroyed before it, so io_ stays the
  // first member.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
};

TEST_F(WebSocketTest, ARelayThatNeverAnswersTheOpeningIsGivenUp) {
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    DeafListener deaf;
    auto connection = connect_relay_with_timeouts(deaf.url(scheme), SHORT_TIMEOUTS);
    ASSERT_FALSE(connection);
    // With ws it is the answer to the opening request that never comes, with wss already the TLS
    // handshake. Both steps have to fall under the limit and give the same text.
    EXPECT_EQ(connection.error(), "the relay did not answer within 300 ms");
  }
}

TEST_F(WebSocketTest, ASilentRelayIsGivenUpOnceItsSilenceHasLasted) {
  struct Case {
    const char* name;
    std::function<void(ServerPeer&, const Gate&)> script;
    // What the first receive gives: a kind, or a failure text.
    std::optional<RelayMessageKind> kind;
    std::string text;
  };
  const Case cases[] = {
      // Reads nothing, so the client's ping goes unanswered.
      {"silent from the start", [](ServerPeer&, const Gate& gate) { gate.wait(); }, std::nullopt,
       "the relay stopped answering: nothing received for 300 ms"},
      {"silent in the middle of a message",
       [](ServerPeer& peer, const Gate& gate) {
         peer.send_raw(frame_header(0x2, 100) + "only ten b");
         gate.wait();
       },
       std::nullopt, "the relay stopped answering: nothing received for 300 ms"},
      // The client answers the close and waits for the relay to end the
      // connection, which it never does.
      {"close frame, then silent",
       [](ServerPeer& peer, const Gate& gate) {
         // The close frame has arrived in full, so the result stays Close: giving up the wait for
         // the end of the connection must not turn it into a failure.
         peer.send_raw(std::string("\x88\x02\x03\xe8", 4));
         gate.wait();
       },
       RelayMessageKind::Close, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldServer server(c.script);
    auto connection = connect_relay_with_timeouts(server.url("/ws"), SHORT_TIMEOUTS);
    ASSERT_TRUE(connection) << connection.error();
    auto message = (*connection)->receive(MAX_RECORD_MESSAGE);
    if (c.kind) {
      ASSERT_TRUE(message) << message.error();
      EXPECT_EQ(message->kind, *c.kind);
    } else {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error(), c.text);
      auto after = (*connection)->receive(MAX_RECORD_MESSAGE);
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error(), "the relay connection has ended");
    }
    EXPECT_FALSE((*connection)->send_binary("x"));
    // The gate opens only after all the checks, so the server cannot end the connection while they
    // run and a timeout has to be the client's own doing.
    server.release();
    connection->reset();
  }
}

// A relay that has nothing to say but answers the client's pings is waited
// for, however long it stays quiet.
TEST_F(WebSocketTest, AQuietRelayThatAnswersPingsIsKept) {
  // Long enough for the server's answer to a ping on a busy machine.
  constexpr RelayTimeouts timeouts{std::chrono::milliseconds(300), std::chrono::seconds(1)};
  // The peer is handed to the script on the server's side, so its address is published here for
  // the thread below. It is atomic because one thread stores it while another polls it.
  std::atomic<ServerPeer*> server_side = nullptr;
  HeldServer server([&](ServerPeer& peer, const Gate& gate) {
    server_side = &peer;
    peer.read_until_closed();  // answers pings
    gate.wait();               // the peer outlives the thread below
  });
  auto connection = connect_relay_with_timeouts(server.url("/ws"), timeouts);
  ASSERT_TRUE(connection) << connection.error();
  std::thread late([&] {
    while (server_side == nullptr) std::this_thread::yield();
    // Three silences long. Written under the WebSocket layer, beside the
    // script's reads: the two directions of a socket.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    server_side.load()->send_raw(frame_header(0x1, 4) + "late");
  });
  // Waits for about three seconds with a silence limit of one, so it succeeds only if the answers
  // to the client's pings count as signs of life.
  auto message = (*connection)->receive(100);
  // Joined before the ASSERT, which may return from the test: destroying a std::thread that is
  // still joinable terminates the program.
  late.join();
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->kind, RelayMessageKind::Text);
  EXPECT_EQ(message->data, "late");
  // The client goes first, which lets the script out of read_until_closed. The gate then lets it
  // end, so that the record read below is complete.
  connection->reset();
  server.release();
  EXPECT_EQ(server.seen(1)[0].errors, std::vector<std::string>{});
}

// Adds a certificate authority of the test's own. Its servers are not trusted until
// trust_test_authority() has written the certificate to a file and named that file in
// KESTO_CA_FILE, so a test can also connect before that and see the refusal. The call has to come
// before the connect that relies on it.
class SecureWebSocketTest : public WebSocketTest {
 protected:
  void trust_test_authority() {
    folder_.write("ca.pem", authority_.certificate_pem());
    ca_file_.emplace("KESTO_CA_FILE", testing::utf8_text(folder_ / "ca.pem").c_str());
  }

  TestAuthority authority_;
  TempDir folder_;
  // Optional because the file it names must be written first. As a member of the derived class it
  // is destroyed before no_extra_roots_ of the base, so the two overrides of the same variable end
  // in reverse order.
  std::optional<ScopedEnv> ca_file_;
};

TEST_F(SecureWebSocketTest, TrustedCertificateForTheNameOrTheAddress) {
  // An address is checked against the IP entries of a certificate and a name against its DNS
  // entries, so it carries both. The server gets a plain pointer from tls, which therefore has to
  // outlive it and is declared first.
  auto tls = authority_.server("IP:127.0.0.1,DNS:localhost");
  const std::string record = pattern(MAX_RECORD_MESSAGE);
  LoopbackWebSocketServer server(
      [](ServerPeer& peer) {
        for (auto got = peer.read(); got.kind == ServerMessage::Binary; got = peer.read())
          peer.send_binary(got.data);
      },
      tls.get());
  trust_test_authority();
  struct Case {
    const char* host;
    const char* server_name;  // IP addresses are not sent as SNI
  };
  const Case cases[] = {{"127.0.0.1", ""}, {"localhost", "localhost"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.host);
    auto connection = connect_relay(server.url(RELAY_TARGET, c.host));
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE((*connection)->send_binary(record));
    auto echoed = (*connection)->receive(MAX_RECORD_MESSAGE);
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_TRUE(echoed->kind == RelayMessageKind::Binary && echoed->data == record);
    connection->reset();
    // The server's record grows by one connection in each turn, so turn i asks for i + 1 entries
    // and reads entry i.
    const auto seen = server.seen(i + 1);
    EXPECT_EQ(seen[i].server_name, c.server_name);
    EXPECT_EQ(seen[i].target, RELAY_TARGET);
    EXPECT_EQ(seen[i].header("host"), std::string(c.host) + ":" + std::to_string(server.port()));
  }
}

TEST_F(SecureWebSocketTest, CertificateFailures) {
  auto for_other_name = authority_.server("DNS:other.example");
  auto for_address = authority_.server("IP:127.0.0.1");
  LoopbackWebSocketServer other_name([](ServerPeer& peer) { peer.read_until_closed(); },
                                     for_other_name.get());
  LoopbackWebSocketServer address_only([](ServerPeer& peer) { peer.read_until_closed(); }, for_address.get());
  const std::string query = "/ws?token=SECRET";

  // Not trusted by the system: the chain is checked and refused.
  EXPECT_EQ(connect_failure(address_only.url(query)),
            "certificate verify failed: unable to get local issuer certificate");

  // Only now is the authority trusted. The failure above needs an unknown issuer, while the cases
  // below need a chain that verifies, so that the name alone is what fails.
  trust_test_authority();
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {other_name.url(query), "certificate verify failed: IP address mismatch"},
      {other_name.url(query, "localhost"), "certificate verify failed: hostname mismatch"},
      {address_only.url(query, "localhost"), "certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    const std::string text = connect_failure(c.url);
    EXPECT_EQ(text, c.text) << c.url;
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
  }
  // None of them got as far as the opening request.
  for (const auto& seen : other_name.seen(2)) EXPECT_TRUE(seen.target.empty());
}

TEST_F(SecureWebSocketTest, UnreadableExtraCaFileFailsWithItsName) {
  // The URL points to port 1, but the expected text is about the file, so the file has to be
  // checked before the connection is tried.
  ScopedEnv missing("KESTO_CA_FILE", "/nonexistent/ca.pem");
  EXPECT_EQ(connect_failure("wss://127.0.0.1:1/ws"),
            "cannot open the CA file /nonexistent/ca.pem (KESTO_CA_FILE)");
  // Laid over the first override; the two are undone in reverse order at the end of the scope.
  // /dev/null can be opened but holds nothing, which has to give a text of its own.
  ScopedEnv empty("KESTO_CA_FILE", "/dev/null");
  EXPECT_EQ(connect_failure("wss://127.0.0.1:1/ws"),
            "no certificate in the CA file /dev/null (KESTO_CA_FILE)");
}

TEST_F(SecureWebSocketTest, EndsOfATlsConnection) {
  auto tls = authority_.server("IP:127.0.0.1");
  struct Case {
    const char* name;
    std::function<void(ServerPeer&)> script;
    RelayMessageKind kind;
  };
  const Case cases[] = {
      {"close frame", [](ServerPeer& peer) { peer.send_close(1000); }, RelayMessageKind::Close},
      // No close_notify: the transport just ends between messages.
      {"TCP closed", [](ServerPeer& peer) { peer.drop(); }, RelayMessageKind::Closed},
  };
  trust_test_authority();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackWebSocketServer server(c.script, tls.get());
    auto connection = connect_relay(server.url("/ws"));
    ASSERT_TRUE(connection) << connection.error();
    auto message = (*connection)->receive(MAX_RECORD_MESSAGE);
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->kind, c.kind);
  }
}

// The server's side of a connection as a relay connection, for a tunnel
// that plays the phone at the other end.
class ServerSideRelay final : public RelayConnection {
 public:
  explicit ServerSideRelay(ServerPeer& peer) : peer_(peer) {}
  Result<void> send_binary(std::string_view bytes) override {
    peer_.send_binary(bytes);
    return {};
  }
  // Translates what the peer read into the client's terms. The size limit is ignored, so this end
  // never reports Oversized.
  Result<RelayMessage> receive(std::size_t) override {
    auto got = peer_.read();
    switch (got.kind) {
      case ServerMessage::Binary:
        return RelayMessage{RelayMessageKind::Binary, std::move(got.data)};
      case ServerMessage::Text:
        return RelayMessage{RelayMessageKind::Text, std::move(got.data)};
      case ServerMessage::Closed:
        return RelayMessage{RelayMessageKind::Closed, {}};
      case ServerMessage::Failed:
        break;
    }
    // Only Failed leaves the switch by a break, so got.data has not been moved from and is passed
    // on as the failure text.
    return failure(got.data);
  }
  void cancel() override {}
  void close() override { peer_.drop(); }

 private:
  // Borrowed, not owned, so two of these can wrap one peer in turn, as the tunnel test does for
  // the handshake and then for the tunnel. The peer has to outlive them.
  ServerPeer& peer_;
};

// The program ends its sessions from another thread as it exits: a read that
// waits for a quiet relay ends at once, and so does every later call.
TEST_F(WebSocketTest, ATunnelCancelledFromAnotherThreadEndsTheReadThatWaits) {
  HeldServer server([](ServerPeer&, const Gate& gate) { gate.wait(); });
  auto connection = connect_relay(server.url("/ws"));
  ASSERT_TRUE(connection) << connection.error();
  Tunnel tunnel(std::move(*connection), SecretKey(std::array<std::uint8_t, 32>{}));
  // A jthread joins when it is destroyed. Being declared after tunnel, it goes first, so the
  // tunnel it refers to is still there even if an ASSERT returns early.
  std::jthread canceller([&tunnel] {
    // The pause gives read_some below time to be waiting already when the cancel comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tunnel.cancel();
  });
  std::array<char, 16> out{};
  const auto started = std::chrono::steady_clock::now();
  auto got = tunnel.read_some(out);
  // Far below the relay's silence timeout (60 s), which would end the read otherwise.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CANCEL_TEXT);
  // A full record of plaintext, since write_all might merely hold a few bytes back until flush()
  // and so not meet the cancelled connection.
  EXPECT_EQ(tunnel.write_all(std::string(MAX_RECORD_PLAINTEXT, 'x')).error(), CANCEL_TEXT);
  EXPECT_EQ(tunnel.read_some(out).error(), CANCEL_TEXT);
  server.release();
}

// Collects size bytes over as many reads as it takes, since read_some may give fewer than asked
// for. On an error or at the end, which is a read of 0 bytes, it returns what has come so far, so
// a short result shows in the caller's comparison.
std::string read_exactly(Tunnel& tunnel, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t done = 0; done < size;) {
    auto got = tunnel.read_some(std::span<char>(bytes).subspan(done));
    if (!got || *got == 0) return bytes.substr(0, done);
    done += *got;
  }
  return bytes;
}

TEST_F(WebSocketTest, TunnelOverTheNetwork) {
  const std::string code = "K7P-2QX";
  // Five bytes more than three full records hold, so the data needs at least four records and the
  // last one is not full.
  const std::string big = pattern(3 * MAX_RECORD_PLAINTEXT + 5);
  std::string phone_got;
  // The script plays the phone, with the same code and the same handshake. Each read asks for
  // exactly what the other end writes: 5 bytes for "hello", then big, then 3 bytes for "bye". Were
  // the sizes or the order to differ, both ends could wait for each other.
  LoopbackWebSocketServer server([&](ServerPeer& peer) {
    ServerSideRelay relay(peer);
    auto outcome = handshake(relay, code);
    if (!outcome) return;
    Tunnel phone(std::make_unique<ServerSideRelay>(peer), std::move(outcome->session_key), PHONE_SIDE);
    phone_got = read_exactly(phone, 5);
    if (!phone.write_all(big) || !phone.flush()) return;
    phone_got += read_exactly(phone, 3);
    // A text message between the binary records: it tells the receiver that the phone has gone,
    // which read_some must report as a normal end of 0 bytes.
    peer.send_text(R"({"t":"peer_left"})");
    peer.read_until_closed();
  });
  auto connection = connect_relay(server.url(RELAY_TARGET));
  ASSERT_TRUE(connection) << connection.error();
  auto outcome = handshake(**connection, code);
  ASSERT_TRUE(outcome) << outcome.error();
  // The handshake merely borrowed the connection; the tunnel now takes it over together with the
  // session key, so connection must not be used from here on.
  Tunnel receiver(std::move(*connection), std::move(outcome->session_key));
  ASSERT_TRUE(receiver.write_all("hello"));
  ASSERT_TRUE(receiver.flush());
  EXPECT_TRUE(read_exactly(receiver, big.size()) == big);
  ASSERT_TRUE(receiver.write_all("bye"));
  ASSERT_TRUE(receiver.flush());
  std::array<char, 16> rest{};
  auto end = receiver.read_some(rest);
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(*end, 0u) << "the peer left";
  // Ends the connection, on which the script still waits in read_until_closed.
  receiver.close();
  const auto seen = server.seen(1);
  EXPECT_TRUE(seen[0].errors.empty());
  // The script added "bye" before it sent peer_left, and the receiver has already read that
  // message, so the string is complete here.
  EXPECT_EQ(phone_got, "hellobye");
}

}  // namespace
}  // namespace kesto
