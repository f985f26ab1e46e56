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

constexpr int LISTEN_BACKLOG = 128;
// Accept fails over and over when the process is out of descriptors or memory;
// a short breath keeps that from spinning a core.
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(100);

// "30 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

void run_lan_listener(EventSink sink, std::shared_ptr<SharedSettings> shared,
                      BindFailureHandler on_bind_failure) {
  auto listener = platform::listen_tcp(LISTEN_PORT, LISTEN_BACKLOG);
  if (!listener) {
    sink.log("Cannot bind port " + std::to_string(LISTEN_PORT) + ": " + listener.error());
    if (on_bind_failure) on_bind_failure(listener.error());
    return;
  }
  sink.send(server_event::Listening{"0.0.0.0:" + std::to_string(LISTEN_PORT)});
  accept_connections(*listener, sink, shared, ListenerLimits{});
}

void accept_connections(platform::Socket& listener, const EventSink& sink,
                        const std::shared_ptr<SharedSettings>& shared, const ListenerLimits& limits,
                        std::stop_token stop) {
  ConnectionTable table(limits.max_connections);
  LineThrottle accept_errors(limits.repeated_line_interval);
  LineThrottle refusals(limits.repeated_line_interval);
  const auto log_throttled = [&sink](LineThrottle& throttle, std::string line) {
    if (auto passed = throttle.pass(std::move(line), LineThrottle::Clock::now()))
      sink.log(std::move(*passed));
  };
  while (!stop.stop_requested()) {
    auto connection = platform::accept_connection(listener);
    if (stop.stop_requested()) return;
    if (!connection) {
      log_throttled(accept_errors, "Accept error: " + connection.error());
      std::this_thread::sleep_for(ACCEPT_ERROR_PAUSE);
      continue;
    }
    // Only this thread admits, so the count cannot pass the cap between the
    // check and the take; it only falls meanwhile.
    auto admission = table.admit();
    if (!admission) {
      log_throttled(refusals, "Connection from " + connection->peer + " refused: " +
                                  std::to_string(limits.max_connections) + " connections already open");
      continue;  // the connection closes here
    }
    try {
      std::thread([accepted = std::move(*connection), sink, shared, place = std::move(admission->place),
                   hello_timeout = limits.hello_timeout]() mutable {
        serve_connection(std::move(accepted), std::move(sink), std::move(shared), hello_timeout, &place);
      }).detach();
    } catch (const std::system_error& error) {
      // Out of threads: this one connection is refused (its socket closes and
      // its place is given back), the listener goes on.
      log_throttled(accept_errors, "Accept error: " + std::string(error.what()));
    }
  }
}

void serve_connection(platform::AcceptedConnection connection, EventSink sink,
                      std::shared_ptr<SharedSettings> shared, std::chrono::milliseconds hello_timeout,
                      ConnectionTable::Place* place) {
  const auto hello_deadline = TcpStream::Clock::now() + hello_timeout;
  (void)connection.socket.set_no_delay();
  sink.log("Connection from " + connection.peer);
  auto stream = std::make_unique<TcpStream>(std::move(connection.socket), hello_deadline,
                                            "no HELLO within " + duration_text(hello_timeout), place);
  auto outcome = run_receive_session(std::move(stream), *shared, sink, VIA_LAN);
  if (!outcome) {
    sink.log("Session error: " + outcome.error());
    sink.send(server_event::SessionEnded{});
  }
}

}  // namespace kesto
