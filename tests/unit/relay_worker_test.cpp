#include "relay/relay_worker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headless/event_printer.h"
#include "relay/tunnel_crypto.h"
#include "support/event_log.h"
#include "support/loopback_http_server.h"
#include "support/memory_relay.h"
#include "support/scoped_env.h"
#include "support/small_stack.h"
#include "support/temp_dir.h"

namespace kesto {
namespace {

using testing::EventLog;
using testing::http_response;
using testing::HttpRequestSeen;
using testing::LoopbackHttpServer;
using testing::MemoryRelay;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* KEY = "test_ak0123456789abcdef0123456789abcdef";

TEST(RelayUrl, TurnsTheBaseUrlIntoTheHostsRelayAddress) {
  struct Case {
    std::string base;
    std::string session_id;
    std::string token;
    std::int64_t device_id;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"https://relay.example", "s1", "tok", 7,
       "wss://relay.example/ws/relay/s1?token=tok&role=host&app_key=K&device_id=7"},
      {"https://relay.example///", "s1", "tok", 7,
       "wss://relay.example/ws/relay/s1?token=tok&role=host&app_key=K&device_id=7"},
      {"http://127.0.0.1:8080/", "s1", "tok", 0,
       "ws://127.0.0.1:8080/ws/relay/s1?token=tok&role=host&app_key=K&device_id=0"},
      {"https://relay.example", "s1", "tok", -3,
       "wss://relay.example/ws/relay/s1?token=tok&role=host&app_key=K&device_id=-3"},
      // Values go in unchanged, nothing percent-encoded.
      {"https://relay.example", "a b", "t&u v", 1,
       "wss://relay.example/ws/relay/a b?token=t&u v&role=host&app_key=K&device_id=1"},
      // Another scheme is left as it is, to fail when connecting.
      {"ftp://relay.example/", "s", "t", 1,
       "ftp://relay.example/ws/relay/s?token=t&role=host&app_key=K&device_id=1"},
      {"relay.example", "s", "t", 1, "relay.example/ws/relay/s?token=t&role=host&app_key=K&device_id=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_url(c.base, c.session_id, c.token, c.device_id, "K"), c.url) << c.base;
  }
}

TEST(RelayUrl, CarriesTheAppKeyInUse) {
  // The call below passes no key, so the one in the URL has to come from this variable, which must
  // stay set until then.
  ScopedEnv key("KESTO_APP_KEY", KEY);
  EXPECT_EQ(relay_url("https://r.example", "s", "t", 2),
            std::string("wss://r.example/ws/relay/s?token=t&role=host&app_key=") + KEY + "&device_id=2");
}

// What the relay sends while the receiver waits, and how the wait ends.
TEST(WaitForPhone, ActsOnJoinedAndExpiredOnly) {
  using Kind = RelayMessageKind;
  struct Message {
    Kind kind;
    std::string data;
  };
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::optional<std::string> failure;  // none: the phone joined
    // Messages still queued when the wait returns. In the "joined" case one must remain: whatever
    // follows belongs to the handshake, and reading it here would lose it.
    std::size_t left_unread = 0;
  };
  // 100,000 nested arrays; a parser that calls itself for each level would run out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // In "ignored before joined" the first eleven messages each miss in their own way: not an
  // object, text after the object, another or a numeric "t", no JSON, a number out of range, deep
  // nesting, or a kind other than text. Only the twelfth ends the wait, and it shows that spaces
  // and extra members do no harm. An empty list stands for a connection that ends, which gives the
  // same error as a close message.
  const std::vector<Case> cases = {
      {"joined", {{Kind::Text, R"({"t":"joined"})"}, {Kind::Binary, "next"}}, std::nullopt, 1},
      {"expired", {{Kind::Text, R"({"t":"expired"})"}}, "pairing code expired"},
      {"ignored before joined",
       {{Kind::Text, R"("joined")"},
        {Kind::Text, R"({"t":"joined"} x)"},
        {Kind::Text, R"({"t":"peer_left"})"},
        {Kind::Text, R"({"t":1})"},
        {Kind::Text, "joined"},
        {Kind::Text, R"({"t":"joined","n":1e999})"},
        {Kind::Text, deep},
        {Kind::Binary, "xx"},
        {Kind::Ping, ""},
        {Kind::Pong, ""},
        {Kind::Other, ""},
        {Kind::Text, R"( {"u":2, "t":"joined"} )"}},
       std::nullopt},
      {"close message",
       {{Kind::Text, R"({"t":"waiting"})"}, {Kind::Close, ""}},
       "relay closed before pairing"},
      {"end of the connection", {}, "relay closed before pairing"},
      {"oversized", {{Kind::Binary, std::string(MAX_RECORD_MESSAGE + 1, 'x')}}, "relay message too long"},
  };
  for (const auto& c : cases) {
    MemoryRelay relay;
    for (const auto& m : c.messages) relay.end(MemoryRelay::RECEIVER).queue(m.kind, m.data);
    auto connection = relay.connect(MemoryRelay::RECEIVER);
    // On a stack as small as a Windows thread's, like the worker's: the deep text is read without recursing.
    Result<void> outcome;
    testing::run_with_small_stack([&] { outcome = wait_for_phone(*connection); });
    if (c.failure) {
      // ASSERT, because error() may only be read from a failed result.
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), *c.failure) << c.name;
    } else {
      EXPECT_TRUE(outcome) << c.name << ": " << (outcome ? "" : outcome.error());
    }
    EXPECT_EQ(relay.end(MemoryRelay::RECEIVER).inbox.size(), c.left_unread) << c.name;
  }
}

TEST(WaitForPhone, ReportsAReadFailureAsItCame) {
  MemoryRelay relay;
  // The transport's own text must come through, not the "relay closed before pairing" used for an
  // orderly end.
  relay.end(MemoryRelay::RECEIVER).queue_failure("Connection reset by peer");
  auto connection = relay.connect(MemoryRelay::RECEIVER);
  const auto outcome = wait_for_phone(*connection);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Connection reset by peer");
}

// A service that signs in, hands out a pairing code, and refuses what a case asks.
class RelayWorkerTest : public ::testing::Test {
 protected:
  // Both answers are declared before service, so they exist before its handler can run and are
  // destroyed after it. The handler reads them at each request, which lets a test replace one
  // before run(). The negative device id must arrive unchanged in the relay URL.
  std::string login_answer = http_response(200, R"({"device_id":-3,"token":"TOKEN-SECRET"})");
  std::string pairing_answer = http_response(200, R"({"code":"K7Q2XM","expires_in":300,"session_id":"S1"})");
  // Any request other than /pair/new gets login_answer, so signing in and registering share it.
  LoopbackHttpServer service{[this](const HttpRequestSeen& request) {
    return request.request_line().find("/pair/new") != std::string::npos ? pairing_answer : login_answer;
  }};
  ScopedEnv key{"KESTO_APP_KEY", KEY};
  TempDir dest;
  EventLog server_events;
  std::pair<Channel<RelayEvent>::Sender, Channel<RelayEvent>::Receiver> relay_channel =
      Channel<RelayEvent>::create();
  MemoryRelay relay;
  std::vector<std::string> urls_connected;
  std::optional<std::string> connect_failure;

  RelayWorkerLinks links() {
    return RelayWorkerLinks{
        .relay_tx = relay_channel.first,
        .ui = UiHandle([] {}),
        .sink = server_events.sink(),
        .shared = std::make_shared<SharedSettings>(dest.path(), "Desk"),
        .connect = [this](const std::string& url) -> Result<std::unique_ptr<RelayConnection>> {
          // Recorded before the failure is decided, so a refused attempt to connect is listed too.
          urls_connected.push_back(url);
          if (connect_failure) return failure(*connect_failure);
          return relay.connect(MemoryRelay::RECEIVER);
        },
    };
  }

  Result<void> run(bool create_account = false) {
    // The added slash checks that a base URL ending in one works for the requests and for the
    // relay address.
    return run_relay(
        RelayAttempt{service.base_url() + "/", "me@example.com", "PASSWORD-SECRET", create_account, "Desk"},
        links());
  }

  // The relay events sent, as the headless receiver prints them with --json.
  std::vector<std::string> relay_events() {
    // Reading empties the channel, so a test that needs the events more than once keeps the
    // returned vector. try_receive() suffices because run() has already returned.
    std::vector<std::string> lines;
    while (auto event = relay_channel.second.try_receive()) lines.push_back(event_json_line(*event));
    return lines;
  }
};

// The events of an attempt that gets as far as the relay. The last one is sent before connecting,
// so it appears even when the connection fails.
const std::vector<std::string> UNTIL_WAITING = {
    R"({"event":"Status","text":"Signing in to Tolvar…"})",
    R"({"event":"SignedIn"})",
    R"({"event":"PairingCode","code":"K7Q2XM","expires_in":300})",
    R"({"event":"Status","text":"Waiting for the iPhone to enter the code…"})",
};

std::vector<std::string> plus(std::vector<std::string> lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

TEST_F(RelayWorkerTest, ARefusedSignInSendsStatusThenError) {
  login_answer = http_response(401, R"({"detail":"Invalid credentials"})");
  EXPECT_FALSE(run());
  EXPECT_EQ(relay_events(),
            (std::vector<std::string>{R"({"event":"Status","text":"Signing in to Tolvar…"})",
                                      R"({"event":"Error","message":"HTTP 401: Invalid credentials"})"}));
  // A refused sign-in must stop the attempt before the relay is contacted.
  EXPECT_TRUE(urls_connected.empty());
}

TEST_F(RelayWorkerTest, AccountCreationPostsToRegister) {
  // Here "detail" is an object with a message, where the refused sign-in above has a plain string;
  // both must end up as "HTTP <status>: <text>".
  login_answer = http_response(422, R"({"detail":{"message":"E-mail already registered"}})");
  EXPECT_FALSE(run(true));
  // Exactly one request: after the refusal no pairing code is asked for.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_NE(service.requests()[0].request_line().find("/api/v1/register"), std::string::npos);
  EXPECT_EQ(relay_events().back(), R"({"event":"Error","message":"HTTP 422: E-mail already registered"})");
}

TEST_F(RelayWorkerTest, AnExpiredCodeEndsTheAttemptAfterTheWait) {
  relay.end(MemoryRelay::RECEIVER).queue_text(R"({"t":"expired"})");
  const auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(relay_events(), plus(UNTIL_WAITING, {R"({"event":"Error","message":"pairing code expired"})"}));
  ASSERT_EQ(urls_connected.size(), 1u);
  EXPECT_EQ(urls_connected[0], "ws://127.0.0.1:" + std::to_string(service.port()) +
                                   "/ws/relay/S1?token=TOKEN-SECRET&role=host&app_key=" + KEY +
                                   "&device_id=-3");
}

TEST_F(RelayWorkerTest, ARelayClosedBeforePairingEndsTheAttempt) {
  relay.end(MemoryRelay::RECEIVER).queue(RelayMessageKind::Close);
  EXPECT_FALSE(run());
  EXPECT_EQ(relay_events(),
            plus(UNTIL_WAITING, {R"({"event":"Error","message":"relay closed before pairing"})"}));
}

TEST_F(RelayWorkerTest, AConnectFailureShowsNoSecret) {
  // The text carries all three secrets of the attempt: the token from the login answer, the app
  // key from the environment and the password the user gave.
  connect_failure = std::string("cannot reach wss://x/ws/relay/S1?token=TOKEN-SECRET&app_key=") + KEY +
                    " (PASSWORD-SECRET)";
  EXPECT_FALSE(run());
  const auto events = relay_events();
  ASSERT_EQ(events.size(), UNTIL_WAITING.size() + 1);
  for (const char* secret : {"TOKEN-SECRET", KEY, "PASSWORD-SECRET"}) {
    EXPECT_EQ(events.back().find(secret), std::string::npos) << events.back();
  }
  // Without this check, an error event that dropped the whole message would pass the loop above.
  EXPECT_NE(events.back().find("cannot reach"), std::string::npos);
}

TEST_F(RelayWorkerTest, AShortHandshakeMessageEndsTheAttemptAfterJoined) {
  relay.end(MemoryRelay::RECEIVER).queue_text(R"({"t":"joined"})");
  // One byte more than the 32 of an X25519 public key, so it cannot be taken for one.
  relay.end(MemoryRelay::RECEIVER).queue_binary(std::string(33, 'k'));
  EXPECT_FALSE(run());
  const auto events = relay_events();
  EXPECT_EQ(events,
            plus(UNTIL_WAITING, {R"({"event":"Status","text":"iPhone connected — securing channel…"})",
                                 R"({"event":"Error","message":"unexpected handshake frame"})"}));
  // Our public key went out before the phone's was looked at.
  EXPECT_EQ(relay.end(MemoryRelay::RECEIVER).sent.size(), 1u);
}

// A record that the session key did not seal: the session ends at once, the
// window stops showing it as running, and no "Session finished." follows.
TEST_F(RelayWorkerTest, ARecordWithABadTagEndsTheSession) {
  // A real key pair lets the handshake succeed, so that the failure can only come from the record
  // queued after it.
  auto phone_keys = X25519KeyPair::generate();
  ASSERT_TRUE(phone_keys);
  const auto& phone_key = phone_keys->public_key();
  relay.end(MemoryRelay::RECEIVER).queue_text(R"({"t":"joined"})");
  relay.end(MemoryRelay::RECEIVER).queue_binary(std::string(phone_key.begin(), phone_key.end()));
  relay.end(MemoryRelay::RECEIVER).queue_binary(std::string(64, '\x5a'));
  EXPECT_FALSE(run());
  const auto events = relay_events();
  // The four are the connected status, the fingerprint, the established tunnel and the error.
  ASSERT_EQ(events.size(), UNTIL_WAITING.size() + 4);
  // The fingerprint differs with the keys generated on each run, so only the start of the line is
  // compared; rfind() from position 0 matches there or not at all.
  EXPECT_EQ(events[UNTIL_WAITING.size() + 1].rfind(R"({"event":"Fingerprint","text":")", 0), 0u);
  EXPECT_EQ(events[UNTIL_WAITING.size() + 2], R"({"event":"Status","text":"Encrypted tunnel established."})");
  EXPECT_EQ(events.back(), R"({"event":"Error","message":"decrypt failed"})");
  // The end of the session is reported through the server's sink, not the relay channel, and
  // exactly once even though it failed.
  EXPECT_EQ(server_events.take_only<server_event::SessionEnded>().size(), 1u);
  EXPECT_TRUE(relay.end(MemoryRelay::RECEIVER).closed);
}

}  // namespace
}  // namespace kesto
