// One internet-mode attempt on its own thread: sign in, get a pairing code,
// wait on the relay for the phone, agree a key with it and run the receive
// session through the encrypted tunnel. Progress and the one failure that ends
// an attempt go to the window as RelayEvent values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/events.h"
#include "app/shared_settings.h"
#include "common/result.h"
#include "relay/relay_connection.h"
#include "transfer/session_registry.h"

namespace kesto {

// What one attempt starts from, copied when it starts so that later edits in
// the form do not change it.
struct RelayAttempt {
  std::string base_url;
  std::string email;
  std::string password;  // wiped when the attempt ends
  bool create_account = false;
  std::string device_name;
};

using RelayConnector = std::function<Result<std::unique_ptr<RelayConnection>>(const std::string& url)>;

// What the worker talks through: the RelayEvent channel with the window's
// repaint handle, the ServerEvent sink and settings of its receive session,
// where that session is listed while it runs (none: nowhere), and how it
// connects to the relay.
struct RelayWorkerLinks {
  Channel<RelayEvent>::Sender relay_tx;
  UiHandle ui;
  EventSink sink;
  std::shared_ptr<SharedSettings> shared;
  std::shared_ptr<SessionRegistry> sessions{};
  RelayConnector connect{};
};

inline constexpr std::string_view STATUS_SIGNING_IN = "Signing in to Tolvar\u2026";
inline constexpr std::string_view STATUS_WAITING = "Waiting for the iPhone to enter the code\u2026";
inline constexpr std::string_view STATUS_PHONE_JOINED = "iPhone connected \u2014 securing channel\u2026";
inline constexpr std::string_view STATUS_TUNNEL_READY = "Encrypted tunnel established.";
inline constexpr std::string_view STATUS_FINISHED = "Session finished.";

// The relay WebSocket URL: the base URL without trailing "/", "https://" turned
// into "wss://" and "http://" into "ws://", then the session's path and query.
// The values go in unchanged; the result holds the token and the app key and
// is never shown.
std::string relay_url(std::string_view base_url, std::string_view session_id, std::string_view token,
                      std::int64_t device_id, std::string_view app_key);
std::string relay_url(std::string_view base_url, std::string_view session_id, std::string_view token,
                      std::int64_t device_id);

// Reads relay notices until the phone joined ({"t":"joined"}); fails on
// {"t":"expired"}, on a close message and on a read failure. Everything else
// is ignored.
[[nodiscard]] Result<void> wait_for_phone(RelayConnection& connection);

// The worker thread's body. Sends the attempt's events, the Error event
// included when it fails, and returns how it ended. Never throws.
Result<void> run_relay(RelayAttempt attempt, const RelayWorkerLinks& links);

// Starts run_relay on a detached thread. False when the system refuses the
// thread; the Error event has been sent then.
bool start_relay_worker(RelayAttempt attempt, RelayWorkerLinks links);

}  // namespace kesto
