// An HTTP server on 127.0.0.1 for tests of HTTP clients: each connection
// carries one request, answered with the raw response that the test's handler
// makes of it. Given an OpenSSL server context, it speaks HTTPS. It listens
// from construction until destruction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
  using Handler = std::function<std::string(const HttpRequestSeen&)>;

  explicit LoopbackHttpServer(Handler handler, SSL_CTX* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    // Shutting the listener down wakes the blocked accept.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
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

  void serve() {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that drops
    // the handshake must not end the test process with SIGPIPE.
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      SSL* tls = nullptr;
      if (tls_ != nullptr) {
        tls = SSL_new(tls_);
        // A client that refuses the certificate ends the handshake here.
        if (tls == nullptr || SSL_set_fd(tls, connection) != 1 || SSL_accept(tls) != 1) {
          SSL_free(tls);
          ::close(connection);
          continue;
        }
      }
      answer(connection, tls);
      if (tls != nullptr) {
        SSL_shutdown(tls);
        SSL_free(tls);
      }
      ::close(connection);
    }
  }

  static long receive(int connection, SSL* tls, char* buffer, std::size_t size) {
    if (tls != nullptr) return SSL_read(tls, buffer, static_cast<int>(size));
    return ::recv(connection, buffer, size, 0);
  }
  static long send(int connection, SSL* tls, const char* data, std::size_t size) {
    if (tls != nullptr) return SSL_write(tls, data, static_cast<int>(size));
    return ::send(connection, data, size, MSG_NOSIGNAL);
  }

  void answer(int connection, SSL* tls) {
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
    HttpRequestSeen request{received.substr(0, head_end), received.substr(head_end + 4, body_length)};
    std::string response;
    try {
      response = handler_(request);
    } catch (const std::exception&) {
      response = http_response(500, "handler failed");
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    for (std::size_t sent = 0; sent < response.size();) {
      const long count = send(connection, tls, response.data() + sent, response.size() - sent);
      if (count <= 0) return;
      sent += static_cast<std::size_t>(count);
    }
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HttpRequestSeen> requests_;
};

}  // namespace kesto::testing
