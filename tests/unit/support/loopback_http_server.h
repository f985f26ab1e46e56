// An HTTP server on 127.0.0.1 for tests of HTTP clients: each connection
// carries one request, answered with the raw response that the test's handler
// makes of it. Given an OpenSSL server context, it speaks HTTPS. It listens
// from construction until destruction.
#pragma once

// Only the loopback listener is made here; the rest goes through the
// program's own socket layer.
#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/signals.h"

namespace kesto::testing {

struct HttpRequestSeen {
  std::string head;  // request line and header lines, CRLF-separated
  std::string body;

  // The value of a header (name case-insensitive), empty when it is absent.
  std::string header(std::string name) const {
    const auto lower = [](std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      return text;
    };
    const std::string wanted = "\r\n" + lower(name) + ":";
    const std::string lowered = lower(head);
    const auto at = lowered.find(wanted);
    if (at == std::string::npos) return "";
    auto start = at + wanted.size();
    while (start < head.size() && head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
};

// A whole HTTP/1.1 response with a Content-Length and "Connection: close".
inline std::string http_response(int status, const std::string& body,
                                 const std::vector<std::string>& headers = {}) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& header : headers) response += header + "\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return response + body;
}

class LoopbackHttpServer {
 public:
  // Makes the whole response to a request at once.
  using Handler = std::function<std::string(const HttpRequestSeen&)>;
  // Sends the next piece of a response; false once the client has gone or
  // the server is stopping. An empty piece sends nothing and only asks.
  using Send = std::function<bool(std::string_view)>;
  // Sends the response itself, piece by piece, as a slow server does.
  using Streamer = std::function<void(const HttpRequestSeen&, const Send&)>;

  // What requests() gives back: every request, or none (a server that answers
  // millions of them, as a fuzz target's does, must not grow with each).
  enum class Requests { Kept, Dropped };

  explicit LoopbackHttpServer(Handler handler, SSL_CTX* tls = nullptr, Requests requests = Requests::Kept)
      : LoopbackHttpServer(sending_whole(std::move(handler)), tls, requests) {}

  explicit LoopbackHttpServer(Streamer streamer, SSL_CTX* tls = nullptr, Requests requests = Requests::Kept)
      : streamer_(std::move(streamer)), tls_(tls), keep_requests_(requests == Requests::Kept) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that drops
    // the handshake must not end the test process, as it does not end the program.
    platform::ignore_broken_pipes();
    platform::ensure_sockets_ready();
    listener_ = platform::Socket(static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, 0)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const auto native = static_cast<decltype(::socket(0, 0, 0))>(listener_.native());
    if (!listener_.is_open() || ::bind(native, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(native, 8) != 0 ||
        ::getsockname(native, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    // A connection of its own wakes the blocked accept, the same way on every system.
    stopping_ = true;
    (void)platform::connect_tcp("127.0.0.1", port_);
    thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string base_url() const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<HttpRequestSeen> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Requests are small: anything beyond this is a fault of the client under test.
  static constexpr std::size_t MAX_REQUEST = 1 << 20;

  static Streamer sending_whole(Handler handler) {
    return [handler = std::move(handler)](const HttpRequestSeen& request, const Send& send) {
      std::string response;
      try {
        response = handler(request);
      } catch (const std::exception&) {
        response = http_response(500, "handler failed");
      }
      send(response);
    };
  }

  void serve() {
    for (;;) {
      auto accepted = platform::accept_connection(listener_);
      if (!accepted || stopping_) return;
      platform::Socket& connection = accepted->socket;
      SSL* tls = nullptr;
      if (tls_ != nullptr) {
        tls = SSL_new(tls_);
        // A client that refuses the certificate ends the handshake here.
        if (tls == nullptr || SSL_set_fd(tls, static_cast<int>(connection.native())) != 1 ||
            SSL_accept(tls) != 1) {
          SSL_free(tls);
          continue;
        }
      }
      answer(connection, tls);
      if (tls != nullptr) {
        SSL_shutdown(tls);
        SSL_free(tls);
      }
    }
  }

  static long receive(platform::Socket& connection, SSL* tls, char* buffer, std::size_t size) {
    if (tls != nullptr) return SSL_read(tls, buffer, static_cast<int>(size));
    const auto got = connection.receive_some({buffer, size});
    return got ? static_cast<long>(*got) : -1;
  }
  static long send(platform::Socket& connection, SSL* tls, const char* data, std::size_t size) {
    if (tls != nullptr) return SSL_write(tls, data, static_cast<int>(size));
    return connection.send_all({data, size}) ? static_cast<long>(size) : -1;
  }

  void answer(platform::Socket& connection, SSL* tls) {
    std::string received;
    char buffer[4096];
    std::size_t head_end = std::string::npos, body_length = 0;
    while (head_end == std::string::npos || received.size() < head_end + 4 + body_length) {
      const long count = receive(connection, tls, buffer, sizeof buffer);
      if (count <= 0 || received.size() > MAX_REQUEST) return;
      received.append(buffer, static_cast<std::size_t>(count));
      if (head_end == std::string::npos && (head_end = received.find("\r\n\r\n")) != std::string::npos) {
        const std::string length = HttpRequestSeen{received.substr(0, head_end), ""}.header("Content-Length");
        std::from_chars(length.data(), length.data() + length.size(), body_length);
      }
    }
    const HttpRequestSeen request{received.substr(0, head_end), received.substr(head_end + 4, body_length)};
    if (keep_requests_) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    bool client_gone = false;
    const Send send_piece = [&](std::string_view piece) {
      for (std::size_t sent = 0; !client_gone && sent < piece.size();) {
        const long count = send(connection, tls, piece.data() + sent, piece.size() - sent);
        client_gone = count <= 0;
        if (!client_gone) sent += static_cast<std::size_t>(count);
      }
      return !client_gone && !stopping_;
    };
    try {
      streamer_(request, send_piece);
    } catch (const std::exception&) {
      // What was sent stays sent: the connection closes with it.
    }
  }

  Streamer streamer_;
  SSL_CTX* tls_ = nullptr;
  bool keep_requests_ = true;
  platform::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HttpRequestSeen> requests_;
};

}  // namespace kesto::testing
