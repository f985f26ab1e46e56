// TCP and UDP sockets, one small owner type over the system's handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "platform/unique_handle.h"

namespace kesto::platform {

// Starts the socket library where the system needs that (Windows); idempotent.
void ensure_sockets_ready();

// A socket as the system's handle, held as an integer; -1 is the closed state.
struct SocketPolicy {
  using Handle = std::intptr_t;
  static constexpr Handle INVALID = -1;
  static bool close(Handle handle) noexcept;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept
      : handle_(std::move(other.handle_)),
        receive_timeout_(std::exchange(other.receive_timeout_, NO_TIMEOUT)),
        send_timeout_(std::exchange(other.send_timeout_, NO_TIMEOUT)),
        shut_down_(other.shut_down_.exchange(false)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      handle_ = std::move(other.handle_);
      receive_timeout_ = std::exchange(other.receive_timeout_, NO_TIMEOUT);
      send_timeout_ = std::exchange(other.send_timeout_, NO_TIMEOUT);
      shut_down_ = other.shut_down_.exchange(false);
    }
    return *this;
  }

  bool is_open() const { return handle_.valid(); }
  std::intptr_t native() const { return handle_.get(); }

  // Receives up to out.size() bytes; 0 means the peer ended the stream.
  [[nodiscard]] Result<std::size_t> receive_some(std::span<char> out);
  // Waits until a receive would not block (data, the end of the stream or an
  // error), for at most `timeout`; false when the time ran out first.
  [[nodiscard]] Result<bool> wait_readable(std::chrono::milliseconds timeout);
  // Sends the whole buffer, looping over partial sends.
  [[nodiscard]] Result<void> send_all(std::string_view bytes);

  // Receives up to out.size() bytes, waiting at most `timeout` (at least 1 ms)
  // for the first of them: nothing when none came in time, 0 when the peer
  // ended the stream. A shutdown() from another thread ends the wait at once
  // on every system, as the end of the stream.
  [[nodiscard]] Result<std::optional<std::size_t>> receive_within(std::span<char> out,
                                                                  std::chrono::milliseconds timeout);
  // Sends the whole buffer, waiting at most `timeout` (at least 1 ms) each time
  // the peer takes nothing: false when it took nothing for that long, and the
  // connection is then of no further use.
  [[nodiscard]] Result<bool> send_all_within(std::string_view bytes, std::chrono::milliseconds timeout);

  [[nodiscard]] Result<void> set_no_delay();
  // Ends the connection both ways without giving up the handle: a wait or a
  // receive blocked on it in another thread returns at once (the end of the
  // stream), and sends fail. The handle stays valid until close().
  [[nodiscard]] Result<void> shutdown();
  // "a.b.c.d:port" of the local end, or nothing when it cannot be read.
  std::optional<std::string> local_address() const;
  void close() { handle_.reset(); }

 private:
  static constexpr std::chrono::milliseconds NO_TIMEOUT{0};

  UniqueHandle<SocketPolicy> handle_;
  // The timeouts last set on the handle: a stream that waits the same time
  // again and again sets them once.
  std::chrono::milliseconds receive_timeout_ = NO_TIMEOUT;
  std::chrono::milliseconds send_timeout_ = NO_TIMEOUT;
  // Set by shutdown(), for the systems whose waits do not end on it.
  std::atomic<bool> shut_down_{false};
};

// Which IPv4 interfaces a listening socket takes connections on.
enum class ListenOn { AllInterfaces, Loopback };

// A TCP socket bound on `port` (0: any free one) and listening with
// `backlog`. Old connections in TIME_WAIT do not keep a restarted program
// from binding; a second live listener still cannot take the port.
[[nodiscard]] Result<Socket> listen_tcp(std::uint16_t port, int backlog,
                                        ListenOn interfaces = ListenOn::AllInterfaces);

// A connection as accept gave it. The peer comes from accept itself: a
// connection the peer has already reset by the time anyone asks still has it.
struct AcceptedConnection {
  Socket socket;
  std::string peer;  // "a.b.c.d:port"; empty when accept gave no address
};
[[nodiscard]] Result<AcceptedConnection> accept_connection(Socket& listener);

// Connects to host:port (a name or an address), trying each address in turn.
[[nodiscard]] Result<Socket> connect_tcp(const std::string& host, std::uint16_t port);

// The address of the interface that would carry traffic towards the internet,
// found by connecting a UDP socket (nothing is sent). Dotted quad or IPv6 text.
std::optional<std::string> discover_local_ip();

}  // namespace kesto::platform
