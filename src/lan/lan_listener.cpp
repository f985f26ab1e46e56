#include "lan/lan_listener.h"

#include <chrono>
#include <thread>

#include "lan/tcp_stream.h"
#include "transfer/receive_session.h"

namespace kesto {

namespace {

constexpr int LISTEN_BACKLOG = 128;
// Accept fails over and over when the process is out of descriptors or memory;
// a short breath keeps that from spinning a core and flooding the log.
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(100);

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
  for (;;) {
    auto connection = platform::accept_connection(*listener);
    if (!connection) {
      sink.log("Accept error: " + connection.error());
      std::this_thread::sleep_for(ACCEPT_ERROR_PAUSE);
      continue;
    }
    try {
      std::thread(serve_connection, std::move(*connection), sink, shared).detach();
    } catch (const std::system_error& error) {
      // Out of threads: this one connection is refused (its socket closes), the listener goes on.
      sink.log("Accept error: " + std::string(error.what()));
    }
  }
}

void serve_connection(platform::AcceptedConnection connection, EventSink sink,
                      std::shared_ptr<SharedSettings> shared) {
  (void)connection.socket.set_no_delay();
  sink.log("Connection from " + connection.peer);
  auto outcome =
      run_receive_session(std::make_unique<TcpStream>(std::move(connection.socket)), *shared, sink, VIA_LAN);
  if (!outcome) {
    sink.log("Session error: " + outcome.error());
    sink.send(server_event::SessionEnded{});
  }
}

}  // namespace kesto
