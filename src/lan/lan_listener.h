// The TCP listener of LAN mode: binds port 5960 on every IPv4 interface and
// runs one receive session per accepted connection, each on its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "app/events.h"
#include "app/shared_settings.h"
#include "lan/connection_table.h"
#include "platform/net.h"

namespace kesto {

inline constexpr std::uint16_t LISTEN_PORT = 5960;

// What the listener grants the connections it accepts. The phone says HELLO
// as soon as it connects, so the timeout never touches it, and it meets the
// cap only while that many real sessions are open. Every connection costs a
// thread and a descriptor (two while a file is open): the cap keeps both well
// under what the system allows, so that accepting never fails. Connections
// that never say anything cannot hold a sender out: at the cap a newcomer
// takes the place of the oldest of them, and the HELLO timeout frees their
// slots otherwise.
struct ListenerLimits {
  // A connection that has not sent its whole HELLO by then is closed.
  std::chrono::milliseconds hello_timeout = std::chrono::seconds(30);
  // Connections open at once. A further one takes the place of the oldest
  // connection that has not said HELLO yet, which is closed; when every open
  // connection has, the newcomer is accepted and closed at once.
  std::size_t max_connections = 256;
  // Lines that can come with every accept (refusals, accept failures) go to
  // the log at most once per this time each, with a count of those held back.
  std::chrono::milliseconds repeated_line_interval = std::chrono::seconds(10);
};

// Called on the listener thread when the port cannot be bound, with the reason.
using BindFailureHandler = std::function<void(const std::string& reason)>;

// The listener thread's body, with the default limits. Returns only when
// binding fails.
void run_lan_listener(EventSink sink, std::shared_ptr<SharedSettings> shared,
                      BindFailureHandler on_bind_failure = {});

// The accept loop over a listening socket, starting one connection thread per
// connection. Runs until `stop` is requested, which it notices when the next
// accept returns; the program's listener is never stopped.
void accept_connections(platform::Socket& listener, const EventSink& sink,
                        const std::shared_ptr<SharedSettings>& shared, const ListenerLimits& limits,
                        std::stop_token stop = {});

// One connection thread's body: the session must have read HELLO within
// `hello_timeout` of the start. Until then a newcomer at the cap may take
// its `place`, which outlives the call.
void serve_connection(platform::AcceptedConnection connection, EventSink sink,
                      std::shared_ptr<SharedSettings> shared, std::chrono::milliseconds hello_timeout,
                      ConnectionTable::Place* place = nullptr);

}  // namespace kesto
