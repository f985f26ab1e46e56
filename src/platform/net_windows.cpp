// The system headers only build in this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstdint>

#include "platform/net.h"
#include "platform/windows_text.h"

namespace kesto::platform {

namespace {

// INVALID_SOCKET is all bits set, which is -1 as a signed integer: the closed state.
SOCKET socket_of(std::intptr_t handle) {
  return handle == -1 ? INVALID_SOCKET : static_cast<SOCKET>(handle);
}

std::intptr_t stored(SOCKET socket) {
  return socket == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(socket);
}

std::string socket_error_text() {
  return system_error_text(static_cast<unsigned long>(::WSAGetLastError()));
}

// Overlapped like socket() makes it, and not inherited by child processes.
Socket open_socket(int family, int type, int protocol) {
  ensure_sockets_ready();
  return Socket(stored(
      ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
}

// One send or recv call takes at most an int's worth of bytes.
int chunk_size(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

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
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

}  // namespace

void ensure_sockets_ready() {
  // Started once for the whole process and never cleaned up: sockets live until exit.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

bool SocketPolicy::close(Handle handle) noexcept {
  return ::closesocket(socket_of(handle)) == 0;
}

Result<std::size_t> Socket::receive_some(std::span<char> out) {
  const int got = ::recv(socket_of(native()), out.data(), chunk_size(out.size()), 0);
  if (got != SOCKET_ERROR) return static_cast<std::size_t>(got);
  return failure(socket_error_text());
}

Result<bool> Socket::wait_readable(std::chrono::milliseconds timeout) {
  WSAPOLLFD watched{};
  watched.fd = socket_of(native());
  watched.events = POLLRDNORM;
  const auto wait = std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX);
  const int ready = ::WSAPoll(&watched, 1, static_cast<INT>(wait));
  if (ready == SOCKET_ERROR) return failure(socket_error_text());
  return ready > 0;
}

Result<void> Socket::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = ::send(socket_of(native()), bytes.data(), chunk_size(bytes.size()), 0);
    if (sent == SOCKET_ERROR) return failure(socket_error_text());
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Neither WSAPoll nor a blocked recv ends when another thread shuts the socket
// down (not under Wine, at least), so the wait is cut into short ones that look
// for the shutdown in between. Data that comes meanwhile ends a short wait at once.
Result<std::optional<std::size_t>> Socket::receive_within(std::span<char> out,
                                                          std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds SHUTDOWN_CHECK{200};
  const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(1));
  for (;;) {
    if (shut_down_) return std::size_t{0};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto ready = wait_readable(std::min(left, SHUTDOWN_CHECK));
    if (!ready) return failure(ready.error());
    if (!*ready) continue;
    if (shut_down_) return std::size_t{0};
    auto got = receive_some(out);
    if (!got) return failure(got.error());
    return *got;
  }
}

// A send that times out leaves the connection in no known state, which is
// fine: the caller gives it up.
Result<bool> Socket::send_all_within(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto wanted = std::max(timeout, std::chrono::milliseconds(1));
  if (wanted != send_timeout_) {
    const DWORD limit = static_cast<DWORD>(std::min<std::int64_t>(wanted.count(), MAXDWORD));
    if (::setsockopt(socket_of(native()), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit),
                     sizeof limit) != 0) {
      return failure(socket_error_text());
    }
    send_timeout_ = wanted;
  }
  while (!bytes.empty()) {
    const int sent = ::send(socket_of(native()), bytes.data(), chunk_size(bytes.size()), 0);
    if (sent == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAETIMEDOUT) return false;
      return failure(socket_error_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

Result<void> Socket::set_no_delay() {
  const BOOL on = TRUE;
  if (::setsockopt(socket_of(native()), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return failure(socket_error_text());
  }
  return {};
}

Result<void> Socket::shutdown() {
  shut_down_ = true;
  if (::shutdown(socket_of(native()), SD_BOTH) != 0) return failure(socket_error_text());
  return {};
}

std::optional<std::string> Socket::local_address() const {
  sockaddr_storage address{};
  int length = sizeof address;
  if (::getsockname(socket_of(native()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return address_text(address);
}

Result<Socket> listen_tcp(std::uint16_t port, int backlog, ListenOn interfaces) {
  Socket socket = open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!socket.is_open()) return failure(socket_error_text());
  // No options: Windows already lets a restarted program bind past TIME_WAIT and
  // refuses a second listener; SO_REUSEADDR here would let one steal the port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(interfaces == ListenOn::Loopback ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(socket_of(socket.native()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_of(socket.native()), backlog) != 0) {
    return failure(socket_error_text());
  }
  return socket;
}

Result<AcceptedConnection> accept_connection(Socket& listener) {
  sockaddr_storage address{};
  int length = sizeof address;
  const SOCKET accepted =
      ::accept(socket_of(listener.native()), reinterpret_cast<sockaddr*>(&address), &length);
  if (accepted == INVALID_SOCKET) return failure(socket_error_text());
  return AcceptedConnection{Socket(stored(accepted)), address_text(address).value_or("")};
}

Result<Socket> connect_tcp(const std::string& host, std::uint16_t port) {
  ensure_sockets_ready();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  const std::wstring service = std::to_wstring(port);
  if (const int status = ::GetAddrInfoW(utf16_from_utf8(host).c_str(), service.c_str(), &hints, &found);
      status != 0) {
    return failure(host + ": " + system_error_text(static_cast<unsigned long>(status)));
  }
  std::string last_error = "could not resolve to any addresses";
  Socket connected;
  for (ADDRINFOW* entry = found; entry != nullptr; entry = entry->ai_next) {
    Socket socket = open_socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
    if (!socket.is_open()) {
      last_error = socket_error_text();
      continue;
    }
    if (::connect(socket_of(socket.native()), entry->ai_addr, static_cast<int>(entry->ai_addrlen)) == 0) {
      connected = std::move(socket);
      break;
    }
    last_error = socket_error_text();
  }
  ::FreeAddrInfoW(found);
  if (!connected.is_open()) return failure(last_error);
  return connected;
}

std::optional<std::string> discover_local_ip() {
  Socket socket = open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (!socket.is_open()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket_of(socket.native()), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  // Connecting a UDP socket only picks the route; no packet leaves the machine.
  sockaddr_in internet{};
  internet.sin_family = AF_INET;
  internet.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &internet.sin_addr);
  if (::connect(socket_of(socket.native()), reinterpret_cast<sockaddr*>(&internet), sizeof internet) != 0) {
    return std::nullopt;
  }
  auto local = socket.local_address();
  if (!local) return std::nullopt;
  return local->substr(0, local->rfind(':'));
}

}  // namespace kesto::platform
