// What the relay sends while the receiver waits for the phone.
//
// An even first byte: the rest is a script of relay messages (relay_script.h)
// for wait_for_phone, which must succeed at the first text that is a JSON
// object whose "t" is "joined", fail with "pairing code expired" at the first
// whose "t" is "expired" (whichever comes first), fail at a close, a normal
// end, a message over the limit or a failure of the connection, skip
// everything else, and take nothing after the message that decided.
//
// An odd first byte: the rest is every byte the relay sends on a WebSocket
// connection, its answer to the opening handshake included ("@ACCEPT@" in it
// stands for the Sec-WebSocket-Accept value the request asks for). It goes
// through the real client from a loopback server into wait_for_phone: the
// outcome is a success or one printable line of bounded length that holds
// neither the bearer token nor the application key of the URL.
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "fuzz_check.h"
#include "relay/app_key.h"
#include "relay/relay_worker.h"
#include "relay/websocket_connection.h"
#include "relay_script.h"
#include "support/loopback_http_server.h"
#include "support/memory_relay.h"
#include "transfer/wire_json.h"

namespace {

using kesto::RelayMessage;
using kesto::RelayMessageKind;
using kesto::Result;
using kesto::fuzz::check;
using kesto::fuzz::Op;
using kesto::fuzz::plain_message;
using kesto::fuzz::Step;
using kesto::testing::MemoryRelay;

constexpr std::string_view TOKEN = "tok_5ecret-bearer-value";
// Failure texts of the client are library texts and a URL cut to 200 bytes.
constexpr std::size_t MAX_SHOWN = 400;

std::optional<std::string> notice_type(std::string_view text) {
  const auto value = kesto::parse_wire_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  return kesto::string_member(*value, "t");
}

void fuzz_script(const std::vector<Step>& steps) {
  MemoryRelay relay;
  MemoryRelay::End& inbox = relay.end(MemoryRelay::RECEIVER);
  std::optional<Result<void>> expected;
  std::size_t expected_taken = 0;
  for (const Step& step : steps) {
    // Here a Repeat step is one more text: notices are what this target reads.
    const Result<RelayMessage> message =
        step.op == Op::Repeat ? RelayMessage{RelayMessageKind::Text, step.payload} : plain_message(step);
    if (!expected) {
      ++expected_taken;
      if (!message) {
        expected = kesto::failure(message.error());
      } else {
        switch (message->kind) {
          case RelayMessageKind::Text:
            if (const auto type = notice_type(message->data); type == "joined") {
              expected = Result<void>{};
            } else if (type == "expired") {
              expected = kesto::failure("pairing code expired");
            }
            break;
          case RelayMessageKind::Close:
          case RelayMessageKind::Closed:
            expected = kesto::failure("relay closed before pairing");
            break;
          case RelayMessageKind::Oversized:
            expected = kesto::failure("relay message too long");
            break;
          case RelayMessageKind::Binary:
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
  if (!expected) expected = kesto::failure("relay closed before pairing");

  auto connection = relay.connect(MemoryRelay::RECEIVER);
  const auto outcome = kesto::wait_for_phone(*connection);
  check(outcome == *expected, "the wait ends at the notice or message that decides",
        outcome ? "joined" : outcome.error());
  check(queued - inbox.inbox.size() == expected_taken, "nothing after the deciding message is taken");
  check(inbox.sent.empty(), "waiting sends nothing");
}

// The Sec-WebSocket-Accept value for a request's key. Computed by the
// WebSocket library's own code: OpenSSL would keep state for the server's
// thread that is never freed before the process ends.
std::string accept_value(const std::string& key) {
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  return std::string(accept.data(), accept.size());
}

// One server for the whole run; each input is the answer to the next request.
class Relay {
 public:
  Relay()
      : server_(
            [this](const kesto::testing::HttpRequestSeen& request) {
              std::lock_guard lock(mutex_);
              std::string bytes = answer_;
              kesto::replace_all(bytes, "@ACCEPT@", accept_value(request.header("Sec-WebSocket-Key")));
              return bytes;
            },
            nullptr, kesto::testing::LoopbackHttpServer::Requests::Dropped) {}

  std::string url() const {
    return kesto::relay_url(server_.base_url(), "s3ss10n", TOKEN, 42, kesto::app_key());
  }
  void answer_with(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    answer_ = std::string(bytes);
  }

 private:
  std::mutex mutex_;
  std::string answer_;
  kesto::testing::LoopbackHttpServer server_;
};

void fuzz_wire(std::string_view bytes) {
  static Relay relay;
  relay.answer_with(bytes);
  const std::string key = kesto::app_key();
  auto connection = kesto::connect_relay(relay.url());
  if (!connection) {
    kesto::fuzz::check_shown_line(connection.error(), MAX_SHOWN, {TOKEN, key});
    return;
  }
  const auto outcome = kesto::wait_for_phone(**connection);
  if (!outcome) kesto::fuzz::check_shown_line(outcome.error(), MAX_SHOWN, {TOKEN, key});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    fuzz_wire(rest);
  } else {
    fuzz_script(kesto::fuzz::read_script(rest));
  }
  return 0;
}
