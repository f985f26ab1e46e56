/*
 * Puts sockets on the POSIX calls. The receive, send, poll and accept calls start over when a
 * signal interrupts them (EINTR), and other errors come back as failures carrying errno's text.
 * The timed calls put their limit on the descriptor itself through set_wait_limit, with the Socket
 * remembering the last value, so an expired wait shows up as EAGAIN. The functions that open
 * sockets wrap each descriptor in a Socket at once, which lets every early return leave the
 * closing to its owner.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/net.h"

namespace kesto::platform {

namespace {

// Takes the error as a value so that the caller reads errno before another call can change it.
std::string errno_text(int error) {
  return std::strerror(error);
}

// Descriptors are ints widened for storage, so narrowing loses nothing and -1 stays -1.
int fd_of(std::intptr_t handle) {
  return static_cast<int>(handle);
}

// Sets SO_RCVTIMEO or SO_SNDTIMEO when `wanted` differs from what was set last;
// a wait that runs out then fails with EAGAIN. A zero timeval would mean no
// limit, so the shortest wait is 1 ms.
Result<void> set_wait_limit(int fd, int option, std::chrono::milliseconds wanted,
                            std::chrono::milliseconds& current) {
  // The clamp also keeps `wanted` from ever equalling the initial 0 of `current`, so the first
  // call always reaches setsockopt.
  wanted = std::max(wanted, std::chrono::milliseconds(1));
  if (wanted == current) return {};
  timeval limit{};
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  limit.tv_sec = static_cast<time_t>(wanted.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(wanted.count() % 1000 * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) return failure(errno_text(errno));
  // Recorded only after success, so a failed setting is tried again on the next call.
  current = wanted;
  return {};
}

// Nothing for families other than IPv4 and IPv6, which includes a zeroed address that no call
// filled in.
std::optional<std::string> address_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (!::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host)) return std::nullopt;
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host)) return std::nullopt;
    // The brackets keep the port's colon apart from those of the address, as in "[::1]:8080".
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

}  // namespace

void ensure_sockets_ready() {}

// Not repeated on EINTR: Linux has released the descriptor by then, and a second close could hit
// one that another thread has just opened.
bool SocketPolicy::close(Handle handle) noexcept {
  return ::close(fd_of(handle)) == 0;
}

// `out` should not be empty, since a zero-length receive on a stream also gives 0 and would read
// as its end.
Result<std::size_t> Socket::receive_some(std::span<char> out) {
  for (;;) {
    const ssize_t got = ::recv(fd_of(native()), out.data(), out.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return failure(errno_text(errno));
  }
}

Result<bool> Socket::wait_readable(std::chrono::milliseconds timeout) {
  // A fixed deadline keeps interruptions by signals from stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so 0.4 ms left still polls for 1 ms instead of giving up early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{fd_of(native()), POLLIN, 0};
    // The lower bound matters because a negative timeout would make poll wait without limit.
    const int ready =
        ::poll(&watched, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    // poll reports hang-ups and errors without being asked, so these count as ready too and the
    // next receive tells them apart.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return failure(errno_text(errno));
  }
}

Result<void> Socket::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process.
    const ssize_t sent = ::send(fd_of(native()), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return failure(errno_text(errno));
    }
    // If 4096 of 10000 bytes were taken, the next round sends the remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// A shutdown from another thread ends a blocked recv or send here, so the
// system's own timeouts do the waiting.
Result<std::optional<std::size_t>> Socket::receive_within(std::span<char> out,
                                                          std::chrono::milliseconds timeout) {
  if (auto set = set_wait_limit(fd_of(native()), SO_RCVTIMEO, timeout, receive_timeout_); !set)
    return failure(set.error());
  for (;;) {
    const ssize_t got = ::recv(fd_of(native()), out.data(), out.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    // The limit set above ran out with no data, which is an empty result and not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return failure(errno_text(errno));
  }
}

// The limit applies to each send, not to the whole buffer: a slow peer that keeps taking bytes may
// hold the call far longer than `timeout`. An empty buffer gives true without sending.
Result<bool> Socket::send_all_within(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (auto set = set_wait_limit(fd_of(native()), SO_SNDTIMEO, timeout, send_timeout_); !set)
    return failure(set.error());
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_of(native()), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return false;
    } else if (errno != EINTR) {
      return failure(errno_text(errno));
    }
  }
  return true;
}

Result<void> Socket::set_no_delay() {
  const int on = 1;
  if (::setsockopt(fd_of(native()), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return failure(errno_text(errno));
  }
  return {};
}

Result<void> Socket::shutdown() {
  // Stays set even if the system call below fails, for example on a socket that was never
  // connected.
  shut_down_ = true;
  if (::shutdown(fd_of(native()), SHUT_RDWR) != 0) return failure(errno_text(errno));
  return {};
}

// After binding to port 0 this is how to learn the port the system picked.
std::optional<std::string> Socket::local_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_of(native()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return address_text(address);
}

Result<Socket> listen_tcp(std::uint16_t port, int backlog, ListenOn interfaces) {
  // SOCK_CLOEXEC keeps the descriptor out of programs that this process executes.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open()) return failure(errno_text(errno));
  // Lets a restarted receiver bind while old connections linger in TIME_WAIT;
  // on POSIX it never lets two live listeners share the port.
  const int on = 1;
  ::setsockopt(fd_of(socket.native()), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(interfaces == ListenOn::Loopback ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(fd_of(socket.native()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_of(socket.native()), backlog) != 0) {
    // The text is made before `socket` is destroyed, so its close cannot overwrite errno first.
    return failure(errno_text(errno));
  }
  return socket;
}

Result<AcceptedConnection> accept_connection(Socket& listener) {
  for (;;) {
    sockaddr_storage address{};
    // accept4 overwrites the length, so it is set afresh for each attempt.
    socklen_t length = sizeof address;
    const int fd =
        ::accept4(fd_of(listener.native()), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    // The new descriptor does not inherit close-on-exec from the listener, hence the flag passed
    // to accept4.
    if (fd >= 0) return AcceptedConnection{Socket(fd), address_text(address).value_or("")};
    if (errno == EINTR) continue;
    return failure(errno_text(errno));
  }
}

Result<Socket> connect_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo could list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); status != 0) {
    // getaddrinfo returns its own codes, which strerror does not know.
    return failure(host + ": " + ::gai_strerror(status));
  }
  std::string last_error = "could not resolve to any addresses";
  // Declared outside the loop so that success and failure both leave through the single
  // freeaddrinfo below it.
  Socket connected;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Socket socket(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
    if (!socket.is_open()) {
      last_error = errno_text(errno);
      continue;
    }
    if (::connect(fd_of(socket.native()), entry->ai_addr, entry->ai_addrlen) == 0) {
      connected = std::move(socket);
      break;
    }
    // Saved before `socket` is closed at the end of this round; when no address works, the last
    // one's error is reported.
    last_error = errno_text(errno);
  }
  ::freeaddrinfo(found);
  if (!connected.is_open()) return failure(last_error);
  return connected;
}

std::optional<std::string> discover_local_ip() {
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Zero address and port let the system choose both; the connect below then settles the local
  // address.
  if (::bind(fd_of(socket.native()), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  // Connecting a UDP socket only picks the route; no packet leaves the machine.
  sockaddr_in internet{};
  internet.sin_family = AF_INET;
  internet.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &internet.sin_addr);
  // Fails when there is no route, as on a machine without a network.
  if (::connect(fd_of(socket.native()), reinterpret_cast<sockaddr*>(&internet), sizeof internet) != 0) {
    return std::nullopt;
  }
  auto local = socket.local_address();
  if (!local) return std::nullopt;
  return local->substr(0, local->rfind(':'));
}

}  // namespace kesto::platform
