/*
 * Runs the accept loop and gives each admitted connection a detached thread that carries it
 * through one receive session. The loop first asks the connection table for a place, and that
 * place travels into the thread together with the socket. A failed accept, a refusal or a failed
 * thread start costs a throttled log line, and the loop goes on. Settings and the session registry
 * are held by shared_ptr because nobody joins the threads that use them.
 */
#include "lan/lan_listener.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "lan/connection_table.h"
#include "lan/line_throttle.h"
#include "lan/tcp_stream.h"
#include "transfer/receive_session.h"

namespace kesto {

namespace {

// How many connections the system may queue while the loop is busy or pausing after an error.
constexpr int LISTEN_BACKLOG = 128;
// Accept fails over and over when the process is out of descriptors or memory;
// a short breath keeps that from spinning a core.
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(100);

// "30 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  // Zero gives "0 s"; 1500 leaves a remainder of 500 and so stays "1500 ms".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// The address part of "a.b.c.d:port": connections are counted per address.
std::string address_of(const std::string& peer) {
  return peer.substr(0, peer.rfind(':'));
}

// The number shown is the configured cap, not a live count.
std::string refusal_line(const std::string& peer, const std::string& address, ConnectionTable::Refusal why,
                         const ConnectionTable::Limits& limits) {
  if (why == ConnectionTable::Refusal::AddressFull) {
    return "Connection from " + peer + " refused: " + std::to_string(limits.max_per_address) +
           " connections already open from " + address;
  }
  return "Connection from " + peer + " refused: " + std::to_string(limits.max_connections) +
         " connections already open";
}

}  // namespace

Result<platform::Socket> bind_lan_listener() {
  return platform::listen_tcp(LISTEN_PORT, LISTEN_BACKLOG);
}

void run_lan_listener(platform::Socket listener, EventSink sink, std::shared_ptr<SharedSettings> shared,
                      std::shared_ptr<SessionRegistry> sessions) {
  sink.send(server_event::Listening{"0.0.0.0:" + std::to_string(LISTEN_PORT)});
  // The default stop token has no stop state, so the loop never sees a stop request here.
  accept_connections(listener, sink, shared, sessions, ListenerLimits{});
}

void accept_connections(platform::Socket& listener, const EventSink& sink,
                        const std::shared_ptr<SharedSettings>& shared,
                        const std::shared_ptr<SessionRegistry>& sessions, const ListenerLimits& limits,
                        std::stop_token stop) {
  ConnectionTable table(limits.table);
  // Separate throttles, so that a burst of refusals cannot hold back an accept error or mix into
  // its count.
  LineThrottle accept_errors(limits.repeated_line_interval);
  LineThrottle refusals(limits.repeated_line_interval);
  const auto log_throttled = [&sink](LineThrottle& throttle, std::string line) {
    if (auto passed = throttle.pass(std::move(line), LineThrottle::Clock::now()))
      sink.log(std::move(*passed));
  };
  while (!stop.stop_requested()) {
    auto connection = platform::accept_connection(listener);
    // A stop may arrive while accept blocks; a connection taken at that moment is dropped
    // unserved.
    if (stop.stop_requested()) return;
    if (!connection) {
      log_throttled(accept_errors, "Accept error: " + connection.error());
      std::this_thread::sleep_for(ACCEPT_ERROR_PAUSE);
      continue;
    }
    // Only this thread admits, so the counts cannot pass their caps between
    // the check and the take; they only fall meanwhile.
    const std::string address = address_of(connection->peer);
    auto admission = table.admit(address);
    if (!admission) {
      log_throttled(refusals, refusal_line(connection->peer, address, admission.error(), limits.table));
      continue;  // the connection closes here
    }
    try {
      // Nothing is captured by reference, because the loop moves on while the thread runs. The
      // lambda is mutable so that the socket can be moved out and the place passed as non-const.
      std::thread([accepted = std::move(*connection), sink, shared, sessions, limits,
                   place = std::move(admission->place)]() mutable {
        // The place stays in the closure and goes by reference, so it outlives the stream that
        // points to it.
        serve_connection(std::move(accepted), std::move(sink), std::move(shared), std::move(sessions), limits,
                         place);
      }).detach();
    } catch (const std::system_error& error) {
      // Out of threads: this one connection is refused (its socket closes and
      // its place is given back), the listener goes on.
      log_throttled(accept_errors, "Accept error: " + std::string(error.what()));
    }
  }
}

void serve_connection(platform::AcceptedConnection connection, EventSink sink,
                      std::shared_ptr<SharedSettings> shared, std::shared_ptr<SessionRegistry> sessions,
                      const ListenerLimits& limits, ConnectionTable::Place& place) {
  // The opening deadline is one fixed moment counted from here, while the idle timeout is a length
  // applied afresh to each wait.
  ConnectionDeadlines deadlines{
      .opening_deadline = ConnectionDeadlines::Clock::now() + limits.hello_timeout,
      .late_text = "no HELLO within " + duration_text(limits.hello_timeout),
      .idle_timeout = limits.idle_timeout,
      .silent_text = "the sender sent nothing for " + duration_text(limits.idle_timeout),
      .stalled_text = "the sender took nothing for " + duration_text(limits.idle_timeout),
  };
  (void)connection.socket.set_no_delay();
  sink.log("Connection from " + connection.peer);
  auto stream = std::make_unique<TcpStream>(std::move(connection.socket), std::move(deadlines), &place);
  auto outcome = run_receive_session(std::move(stream), *shared, sink, VIA_LAN, sessions.get());
  // A session that succeeds sends nothing from here.
  if (!outcome) {
    sink.log("Session error: " + outcome.error());
    sink.send(server_event::SessionEnded{});
  }
}

}  // namespace kesto
