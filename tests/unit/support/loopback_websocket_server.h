// A WebSocket server on 127.0.0.1 for tests of WebSocket clients: it accepts
// one connection at a time, records the opening request (target, headers, the
// TLS server name), and runs the test's script with the server's side of the
// connection. Given an OpenSSL server context, it speaks TLS. It listens from
// construction until destruction; a script runs until it returns, so scripts
// read until the client has gone.
#pragma once

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kesto::testing {

// What the server saw of one connection.
struct WebSocketSeen {
  std::string target;
  // Header names in lower case, with their values, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string server_name;  // TLS SNI; empty when none was sent
  std::vector<std::string> pongs;
  // The close code of the client's close frame, 0 when none came.
  std::uint16_t close_code = 0;
  // Exceptions of the server's side (a refused TLS handshake, a script's failed call).
  std::vector<std::string> errors;

  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return "";
  }
};

struct ServerMessage {
  enum Kind { Text, Binary, Closed, Failed } kind = Failed;
  std::string data;  // the payload; the error text for Failed
};

// The server's side of one accepted connection, as a script uses it.
class ServerPeer {
 public:
  virtual ~ServerPeer() = default;
  virtual void send_text(std::string_view text) = 0;
  virtual void send_binary(std::string_view bytes) = 0;
  // One binary message cut into frames of `frame_size` bytes.
  virtual void send_binary_in_frames(std::string_view bytes, std::size_t frame_size) = 0;
  virtual void send_ping(std::string_view payload) = 0;
  virtual void send_pong(std::string_view payload) = 0;
  // A close frame, then waits for the client's answer.
  virtual void send_close(std::uint16_t code) = 0;
  // Bytes written under the WebSocket layer, as they are: hand-made frames.
  virtual void send_raw(std::string_view bytes) = 0;
  // Reads the next message; the client's close or end of stream gives Closed.
  virtual ServerMessage read() = 0;
  // Closes the TCP connection at once: no close frame, no TLS close_notify.
  virtual void drop() = 0;
  // Reads until the client has gone.
  void read_until_closed() {
    while (true) {
      const auto message = read();
      if (message.kind == ServerMessage::Closed || message.kind == ServerMessage::Failed) return;
    }
  }
};

namespace websocket_server_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

template <class Transport>
class PeerOver final : public ServerPeer {
 public:
  PeerOver(websocket::stream<Transport>& ws, WebSocketSeen& seen) : ws_(ws), seen_(seen) {
    // Every message in one frame unless a script asks for frames.
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) seen_.pongs.emplace_back(payload);
    });
  }

  void send_text(std::string_view text) override {
    ws_.text(true);
    ws_.write(net::buffer(text.data(), text.size()));
  }
  void send_binary(std::string_view bytes) override {
    ws_.binary(true);
    ws_.write(net::buffer(bytes.data(), bytes.size()));
  }
  void send_binary_in_frames(std::string_view bytes, std::size_t frame_size) override {
    ws_.binary(true);
    do {
      const std::size_t size = std::min(frame_size, bytes.size());
      ws_.write_some(size == bytes.size(), net::buffer(bytes.data(), size));
      bytes.remove_prefix(size);
    } while (!bytes.empty());
  }
  void send_ping(std::string_view payload) override {
    ws_.ping(websocket::ping_data(payload.data(), payload.size()));
  }
  void send_pong(std::string_view payload) override {
    ws_.pong(websocket::ping_data(payload.data(), payload.size()));
  }
  void send_close(std::uint16_t code) override {
    ws_.close(websocket::close_reason(code));
    seen_.close_code = static_cast<std::uint16_t>(ws_.reason().code);
  }
  void send_raw(std::string_view bytes) override {
    net::write(ws_.next_layer(), net::buffer(bytes.data(), bytes.size()));
  }
  ServerMessage read() override {
    beast::flat_buffer buffer;
    beast::error_code error;
    ws_.read(buffer, error);
    if (error == websocket::error::closed || error == net::error::eof) {
      seen_.close_code = static_cast<std::uint16_t>(ws_.reason().code);
      return {ServerMessage::Closed, ""};
    }
    if (error) return {ServerMessage::Failed, error.message()};
    return {ws_.got_text() ? ServerMessage::Text : ServerMessage::Binary,
            beast::buffers_to_string(buffer.data())};
  }
  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  websocket::stream<Transport>& ws_;
  WebSocketSeen& seen_;
};

}  // namespace websocket_server_detail

class LoopbackWebSocketServer {
 public:
  using Script = std::function<void(ServerPeer&)>;

  // With `decline_status` set, every opening request is answered with that
  // HTTP status instead of being accepted, and the script does not run.
  explicit LoopbackWebSocketServer(Script script, SSL_CTX* tls = nullptr, unsigned decline_status = 0)
      : script_(std::move(script)), decline_status_(decline_status) {
    if (tls != nullptr) {
      // The asio context takes ownership of the handle it is given.
      SSL_CTX_up_ref(tls);
      tls_ = std::make_unique<boost::asio::ssl::context>(tls);
    }
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackWebSocketServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    // A connection of its own wakes the blocked accept.
    boost::system::error_code ignored;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket wake(io);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
  }
  LoopbackWebSocketServer(const LoopbackWebSocketServer&) = delete;
  LoopbackWebSocketServer& operator=(const LoopbackWebSocketServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://" or "wss://", the host, the port, then `rest`.
  std::string url(std::string_view rest, std::string_view host = "127.0.0.1") const {
    return (tls_ ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port_) + std::string(rest);
  }

  // Waits until `count` connections have ended, and returns what was seen of
  // each; the clients must have gone (or be going) by then.
  std::vector<WebSocketSeen> seen(std::size_t count) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  void serve() {
    namespace net = boost::asio;
    while (true) {
      net::ip::tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      {
        std::lock_guard lock(mutex_);
        if (error || stopping_) return;
      }
      WebSocketSeen seen;
      try {
        if (tls_) {
          websocket_server_detail::websocket::stream<net::ssl::stream<net::ip::tcp::socket>> ws(
              std::move(socket), *tls_);
          ws.next_layer().handshake(net::ssl::stream_base::server);
          if (const char* name =
                  SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
            seen.server_name = name;
          }
          converse(ws, seen);
        } else {
          websocket_server_detail::websocket::stream<net::ip::tcp::socket> ws(std::move(socket));
          converse(ws, seen);
        }
      } catch (const std::exception& thrown) {
        seen.errors.emplace_back(thrown.what());
      }
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
      ended_.notify_all();
    }
  }

  template <class Transport>
  void converse(websocket_server_detail::websocket::stream<Transport>& ws, WebSocketSeen& seen) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(ws.next_layer(), buffer, request);
    seen.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    if (decline_status_ != 0) {
      http::response<http::string_body> response{static_cast<http::status>(decline_status_), 11};
      response.body() = "no WebSocket here";
      response.keep_alive(false);
      response.prepare_payload();
      http::write(ws.next_layer(), response);
      return;
    }
    ws.accept(request);
    websocket_server_detail::PeerOver<Transport> peer(ws, seen);
    script_(peer);
  }

  Script script_;
  unsigned decline_status_ = 0;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool stopping_ = false;
  std::vector<WebSocketSeen> seen_;
  std::thread thread_;
};

}  // namespace kesto::testing
