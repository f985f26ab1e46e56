// The TCP listener of LAN mode: binds port 5960 on every IPv4 interface and
// runs one receive session per accepted connection, each on its own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "app/events.h"
#include "app/shared_settings.h"
#include "common/result.h"
#include "lan/connection_table.h"
#include "platform/net.h"
#include "transfer/session_registry.h"

namespace kesto {

inline constexpr std::uint16_t LISTEN_PORT = 5960;

// What the listener grants the connections it accepts. The phone says HELLO
// as soon as it connects and keeps its session busy until BYE, so none of
// these ever touches it. Every connection costs a thread and a descriptor (two
// while a file is open): the cap keeps both well under what the system
// allows, so that accepting never fails. Connections that go silent cannot
// hold a sender out: at the cap a newcomer takes the place of one that never
// said HELLO, or of a session silent for a while, and the timeouts close them
// otherwise.
struct ListenerLimits {
  // A connection that has not sent its whole HELLO by then is closed.
  std::chrono::milliseconds hello_timeout = std::chrono::seconds(30);
  // After HELLO, a session whose peer sends nothing for this long (or takes
  // nothing that is sent) is closed. Bytes arriving start it afresh, so a slow
  // transfer that moves is never cut.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Connections at once, per address, and who gives way at the cap.
  ConnectionTable::Limits table{};
  // Lines that can come with every accept (refusals, accept failures) go to
  // the log at most once per this time each, with a count of those held back.
  std::chrono::milliseconds repeated_line_interval = std::chrono::seconds(10);
};

// Binds LISTEN_PORT on every IPv4 interface; the failure is the system's text.
[[nodiscard]] Result<platform::Socket> bind_lan_listener();

// The listener thread's body over the bound socket, with the default limits:
// sends Listening, then accepts for as long as the program runs. Sessions are
// listed in `sessions`, so that the program can end them as it exits.
void run_lan_listener(platform::Socket listener, EventSink sink, std::shared_ptr<SharedSettings> shared,
                      std::shared_ptr<SessionRegistry> sessions);

// The accept loop over a listening socket, starting one connection thread per
// connection. Runs until `stop` is requested, which it notices when the next
// accept returns; the program's listener is never stopped.
void accept_connections(platform::Socket& listener, const EventSink& sink,
                        const std::shared_ptr<SharedSettings>& shared,
                        const std::shared_ptr<SessionRegistry>& sessions, const ListenerLimits& limits,
                        std::stop_token stop = {});

// One connection thread's body, with its `place` at the table, which outlives
// the call: the session must have read HELLO within the limits' hello timeout
// of the start, and its peer may then keep it waiting up to the idle timeout.
void serve_connection(platform::AcceptedConnection connection, EventSink sink,
                      std::shared_ptr<SharedSettings> shared, std::shared_ptr<SessionRegistry> sessions,
                      const ListenerLimits& limits, ConnectionTable::Place& place);

}  // namespace kesto
