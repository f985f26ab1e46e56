/*
 * Runs one attempt from sign-in to the end of the receive session, as a chain of blocking steps
 * that stops at the first failure. start_relay_worker hands the attempt to a detached thread,
 * where run_relay calls run_attempt. Each step feeds the next: the token and device id from
 * sign-in get the pairing code, and the session id that comes with the code goes into the relay
 * URL. Once the phone has joined, receive_through_tunnel takes over the connection. Failures
 * travel back as Result values until run_relay turns the last one into the Error event.
 */
#include "relay/relay_worker.h"

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/strings.h"
#include "relay/app_key.h"
#include "relay/secret_text.h"
#include "relay/service_client.h"
#include "relay/tunnel.h"
#include "transfer/receive_session.h"
#include "transfer/wire_json.h"

namespace kesto {

namespace {

// What a relay notice asks of the receiver while it waits for the phone.
enum class Notice { Joined, Expired, Ignored };

// Text that is no JSON, or whose "t" is missing or unknown, counts as Ignored, so an unfamiliar
// notice does not end the wait.
Notice read_notice(std::string_view text) {
  const auto value = parse_wire_json(text);
  if (!value) return Notice::Ignored;
  const auto t = string_member(*value, "t");
  if (t == "joined") return Notice::Joined;
  if (t == "expired") return Notice::Expired;
  return Notice::Ignored;
}

// Keeps only a reference to the links, so it must not outlive them; run_relay makes one on its
// stack for a single attempt.
class RelayEvents {
 public:
  explicit RelayEvents(const RelayWorkerLinks& links) : links_(links) {}
  void send(RelayEvent event) const { send_relay_event(links_.relay_tx, links_.ui, std::move(event)); }
  void status(std::string_view text) const { send(relay_event::Status{std::string(text)}); }

 private:
  const RelayWorkerLinks& links_;
};

// The tunnel and the receive session, from the handshake to the session's end.
Result<void> receive_through_tunnel(std::unique_ptr<RelayConnection> connection, const Pairing& pairing,
                                    const RelayWorkerLinks& links, const RelayEvents& events) {
  // The handshake only borrows the connection: after a failure it is still owned here and is
  // destroyed on return.
  auto keys = handshake(*connection, pairing.code);
  if (!keys) return failure(keys.error());
  events.send(relay_event::Fingerprint{keys->fingerprint});
  events.status(STATUS_TUNNEL_READY);

  // Ownership of the connection and the session key passes on here, so neither may be used below.
  auto tunnel = std::make_unique<Tunnel>(std::move(connection), std::move(keys->session_key));
  auto session =
      run_receive_session(std::move(tunnel), *links.shared, links.sink, VIA_TOLVAR, links.sessions.get());
  if (!session) {
    // As after a failed LAN session: the window stops showing the session as running.
    links.sink.send(server_event::SessionEnded{});
    return failure(session.error());
  }
  events.status(STATUS_FINISHED);
  return {};
}

Result<void> run_attempt(const RelayAttempt& attempt, const RelayWorkerLinks& links,
                         const RelayEvents& events) {
  events.status(STATUS_SIGNING_IN);
  auto signed_in =
      sign_in(attempt.base_url, attempt.email, attempt.password, attempt.create_account, attempt.device_name);
  if (!signed_in) return failure(signed_in.error());
  // The wiper refers to the token inside signed_in. Declared later, it is destroyed first, while
  // that string still exists.
  WipeOnExit wipe_token(signed_in->token);
  events.send(relay_event::SignedIn{});

  auto pairing = request_pairing(attempt.base_url, signed_in->token, signed_in->device_id);
  if (!pairing) return failure(pairing.error());
  events.send(relay_event::PairingCode{pairing->code, pairing->expires_in});
  events.status(STATUS_WAITING);

  // The key is fetched here, not inside the four-argument relay_url, because a connection
  // failure's text must be searched for it too.
  std::string key = app_key();
  WipeOnExit wipe_key(key);
  std::string url =
      relay_url(attempt.base_url, pairing->session_id, signed_in->token, signed_in->device_id, key);
  WipeOnExit wipe_url(url);
  auto connection = links.connect(url);
  // The connector was given the whole URL, so its text may quote the token or the key.
  if (!connection)
    return failure(failure_line(connection.error(), {signed_in->token, key, attempt.password}));

  if (auto joined = wait_for_phone(**connection); !joined) return failure(joined.error());
  events.status(STATUS_PHONE_JOINED);
  return receive_through_tunnel(std::move(*connection), *pairing, links, events);
}

}  // namespace

// The scheme is rewritten while the string holds nothing but the base URL, so the replacements
// cannot touch the session id, token or key appended afterwards.
std::string relay_url(std::string_view base_url, std::string_view session_id, std::string_view token,
                      std::int64_t device_id, std::string_view app_key) {
  std::string url(without_trailing_slashes(base_url));
  replace_all(url, "https://", "wss://");
  replace_all(url, "http://", "ws://");
  url += "/ws/relay/";
  url += session_id;
  url += "?token=";
  url += token;
  url += "&role=host&app_key=";
  url += app_key;
  url += "&device_id=" + std::to_string(device_id);
  return url;
}

std::string relay_url(std::string_view base_url, std::string_view session_id, std::string_view token,
                      std::int64_t device_id) {
  // Only this copy of the key is wiped; the returned URL still contains it, and wiping that is up
  // to the caller.
  std::string key = app_key();
  WipeOnExit wipe_key(key);
  return relay_url(base_url, session_id, token, device_id, key);
}

Result<void> wait_for_phone(RelayConnection& connection) {
  for (;;) {
    // The loop keeps no clock of its own. cancel() from another thread makes this call fail, which
    // ends the wait.
    auto message = connection.receive(MAX_RECORD_MESSAGE);
    if (!message) return failure(message.error());
    switch (message->kind) {
      case RelayMessageKind::Text:
        switch (read_notice(message->data)) {
          case Notice::Joined:
            return {};
          case Notice::Expired:
            return failure("pairing code expired");
          case Notice::Ignored:
            // Leaves the inner switch only; the break after it leaves the outer one, and the next
            // message is read.
            break;
        }
        break;
      case RelayMessageKind::Close:
      case RelayMessageKind::Closed:
        return failure("relay closed before pairing");
      case RelayMessageKind::Oversized:
        return failure("relay message too long");
      case RelayMessageKind::Binary:
      case RelayMessageKind::Ping:
      case RelayMessageKind::Pong:
      case RelayMessageKind::Other:
        break;
    }
  }
}

Result<void> run_relay(RelayAttempt attempt, const RelayWorkerLinks& links) {
  // Stands outside the try so that the password still exists in the catch blocks, where it is
  // needed to hide it in an exception's text.
  WipeOnExit wipe_password(attempt.password);
  const RelayEvents events(links);
  Result<void> outcome;
  // Nothing may leave the worker thread as an exception: whatever escapes a
  // step ends the attempt like any other failure.
  try {
    outcome = run_attempt(attempt, links, events);
  } catch (const std::bad_alloc&) {
    // Must come before std::exception, its base class, which would otherwise take it.
    outcome = failure("out of memory");
  } catch (const std::exception& error) {
    outcome = failure(failure_line(error.what(), {attempt.password}));
  } catch (...) {
    outcome = failure("unexpected failure");
  }
  // The steps above only return their failures; sending the event in this one place gives a failed
  // attempt a single Error.
  if (!outcome) events.send(relay_event::Error{outcome.error()});
  return outcome;
}

bool start_relay_worker(RelayAttempt attempt, RelayWorkerLinks links) {
  WipeOnExit wipe_password(attempt.password);  // what the moves leave behind
  try {
    // The closure owns the links, which run_relay takes by reference, so they live until the
    // thread's work is over. It is mutable so that the attempt can be moved out of it.
    std::thread([attempt = std::move(attempt), links = std::move(links)]() mutable {
      (void)run_relay(std::move(attempt), links);
    }).detach();
    return true;
  } catch (const std::system_error& error) {
    send_relay_event(links.relay_tx, links.ui,
                     relay_event::Error{std::string("cannot start the relay worker: ") + error.what()});
    return false;
  }
}

}  // namespace kesto
