// The relay connection over the network: a WebSocket client (RFC 6455) on a
// TCP connection, inside TLS for "wss://". It is used by one thread, the relay
// worker; each call runs the connection's own event loop until it is done.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "relay/relay_connection.h"

namespace kesto {

// What connecting needs of a relay URL.
struct RelayUrl {
  bool secure = false;      // "wss://"
  std::string host;         // name or IP address, without the brackets of IPv6
  std::string port;         // decimal; 80 or 443 when the URL names none
  std::string host_header;  // host and port as the URL writes them, for the Host header
  std::string target;       // path and query, "/" when the URL has no path
};

// Reads "ws://host[:port][/path][?query]" and the same with "wss://"; the
// scheme is matched without regard to case. Everything after the authority is
// the request target, sent unchanged. Any other scheme, a missing host, a port
// that is not a number from 1 to 65535, user information, or a control
// character fails with one line that shows the URL without its query.
[[nodiscard]] Result<RelayUrl> parse_relay_url(std::string_view url);

// The URL as a failure text may show it: without the query (it holds the
// bearer token and the application key), control characters replaced, and cut
// to a readable length.
std::string url_for_text(std::string_view url);

// How long a relay may keep the receiver waiting without a sign of life. The
// phone itself is waited for as long as the relay stays alive: a relay that
// answers pings is never given up for being quiet.
struct RelayTimeouts {
  // From the TCP connection attempt to the end of the opening handshake (TLS
  // and the HTTP upgrade); also how long a relay that is closing the connection
  // gets to end it.
  std::chrono::milliseconds open{std::chrono::seconds(30)};
  // Silence after which the relay counts as gone: halfway through it a ping
  // goes out, which any live relay answers. Silence means no byte at all.
  std::chrono::milliseconds silence{std::chrono::seconds(60)};
};

inline constexpr RelayTimeouts RELAY_TIMEOUTS{};

// Resolves the host, connects, does the TLS handshake for "wss://" (the
// server's certificate checked against the system's roots plus those of
// KESTO_CA_FILE, and its name against the host, SNI sent for host names), then
// the client's opening handshake for the URL's target, with no extra header,
// no subprotocol and no compression. A failure carries the client's text
// ("Connection refused", "The WebSocket handshake was declined by the remote
// peer (HTTP 403)", "certificate verify failed: ...") and never the query.
//
// The connection it returns:
// - receive reads one whole message at a time. Binary and text messages come
//   with their bytes (a text that is not UTF-8 fails the connection, as the
//   protocol requires). Pings are answered inside receive and never reported;
//   pongs are dropped, so Ping, Pong and Other never come out.
// - A message longer than the limit is refused by its frame header, before any
//   of its bytes are kept: Oversized. The client then closes with 1009 and
//   waits for the relay to end the connection; it is unusable afterwards.
// - The peer's close message: Close, once read, whether or not the answer to
//   it still reaches the peer; the client answers it and waits for the relay
//   to end the transport, as the protocol has the server close first. A clean
//   end of the transport between messages (TCP end of stream, or TLS without
//   close_notify): Closed. Every later receive gives Closed again.
// - An end of the transport in the middle of a message, and every other
//   error, fail with the client's text. After them, after Oversized and after
//   close, every call fails.
// - A relay silent for longer than the timeouts allow fails the call that
//   waits for it, and the connection, with a text that says so.
// - close drops the connection without a close handshake; the destructor does
//   the same.
[[nodiscard]] Result<std::unique_ptr<RelayConnection>> connect_relay(const std::string& url);
// The same with other timeouts.
[[nodiscard]] Result<std::unique_ptr<RelayConnection>> connect_relay_with_timeouts(
    const std::string& url, const RelayTimeouts& timeouts);

}  // namespace kesto
