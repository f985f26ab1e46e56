#include "relay/websocket_connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/system_roots.h"
#include "relay/extra_trust.h"

// The library's own asynchronous teardown of a TCP connection stops after one
// read (it tests a byte count it never set), so a client that gives up on a
// message closes with the relay's data unread: the relay gets a reset instead
// of the close frame. This one reads until the relay ends the connection, as
// the blocking teardown does; being more specialised, it is the one the
// stream picks for its TCP socket. The stream's timer still bounds the wait.
namespace boost::beast::websocket {

class CompleteTeardown {
 public:
  CompleteTeardown(role_type role, net::ip::tcp::socket& socket) : role_(role), socket_(socket) {}

  template <class Self>
  void operator()(Self& self) {
    error_code error;
    if (role_ == role_type::server) socket_.shutdown(net::socket_base::shutdown_send, error);
    if (error) return self.complete(error);
    read_more(self);
  }
  template <class Self>
  void operator()(Self& self, error_code error, std::size_t) {
    if (!error) return read_more(self);
    if (error != net::error::eof) return self.complete(error);
    error = {};
    if (role_ == role_type::client) socket_.shutdown(net::socket_base::shutdown_send, error);
    if (!error) socket_.close(error);
    self.complete(error);
  }

 private:
  static constexpr std::size_t UNREAD_BYTES = 2048;

  template <class Self>
  void read_more(Self& self) {
    socket_.async_read_some(net::buffer(unread_.get(), UNREAD_BYTES), std::move(self));
  }

  role_type role_;
  net::ip::tcp::socket& socket_;
  std::unique_ptr<char[]> unread_ = std::make_unique<char[]>(UNREAD_BYTES);
};

template <class TeardownHandler>
void async_teardown(role_type role, net::ip::tcp::socket& socket, TeardownHandler&& handler) {
  net::async_compose<TeardownHandler, void(error_code)>(CompleteTeardown(role, socket), handler, socket);
}

}  // namespace boost::beast::websocket

namespace kesto {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Longer URLs are cut in failure texts; a relay URL is far shorter.
constexpr std::size_t MAX_URL_IN_TEXT = 200;
// Client frames are masked through a buffer of this size, one write per
// buffer: large enough that a record leaves in few writes.
constexpr std::size_t WRITE_BUFFER_BYTES = 256 * 1024;

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Library texts may in principle hold line breaks; a failure is one line.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (is_control(c)) c = ' ';
  }
  return text;
}

std::string text_of(const beast::error_code& error) {
  return one_line(error.message());
}

Result<RelayUrl> malformed(std::string_view reason, std::string_view url) {
  return failure("malformed relay URL (" + std::string(reason) + "): " + url_for_text(url));
}

// A port as the URL writes it: 1 to 5 digits, 1 to 65535.
bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// "60 seconds", or "250 ms" for what is not a whole number of seconds.
std::string duration_text(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
  return std::to_string(count) + " ms";
}

// How a connection ended, for the calls that come after.
enum class State { Open, Ended, Failed };

template <bool Secure>
class WebSocketConnection final : public RelayConnection {
  using Transport = std::conditional_t<Secure, net::ssl::stream<tcp::socket>, tcp::socket>;
  // Compression is never offered: without it the code for it is left out.
  using Stream = websocket::stream<Transport, false>;

 public:
  WebSocketConnection(std::unique_ptr<net::ssl::context> tls, const RelayTimeouts& timeouts)
      : tls_(std::move(tls)), timeouts_(timeouts) {
    if constexpr (Secure) {
      ws_.emplace(io_, *tls_);
    } else {
      ws_.emplace(io_);
    }
  }
  ~WebSocketConnection() override { close(); }
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  Result<void> open(const RelayUrl& url) {
    beast::error_code error;
    tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(url.host, url.port, tcp::resolver::numeric_service, error);
    if (error) return failure(text_of(error));

    // One deadline for the TCP connection, TLS and the upgrade: a relay that
    // accepts and then says nothing must not hold the attempt for ever.
    net::steady_timer deadline(io_);
    bool late = false;
    deadline.expires_after(timeouts_.open);
    deadline.async_wait([this, &late](const beast::error_code& waited) {
      if (waited) return;  // cancelled: done in time
      late = true;
      beast::error_code ignored;
      socket().close(ignored);
    });
    auto opened = open_stream(url, endpoints);
    deadline.cancel();
    // The cancelled wait still refers to `late`: let it finish here.
    io_.restart();
    io_.poll();
    if (late || (!opened && opened.error() == timeout_text())) {
      return failure("the relay did not answer within " + duration_text(timeouts_.open));
    }
    return opened;
  }

  Result<void> send_binary(std::string_view bytes) override {
    return guarded([&]() -> Result<void> {
      if (state_ != State::Open) return failure(ended_text());
      const auto error =
          run([&](auto done) { ws_->async_write(net::buffer(bytes.data(), bytes.size()), std::move(done)); });
      if (error == beast::error::timeout) return fail(silence_text());
      if (error) return fail(text_of(error));
      return {};
    });
  }

  Result<RelayMessage> receive(std::size_t limit) override {
    return guarded([&]() -> Result<RelayMessage> {
      if (state_ == State::Ended) return RelayMessage{RelayMessageKind::Closed, {}};
      if (state_ == State::Failed) return failure(ended_text());
      // The client counts 0 as no limit; a limit of 0 still refuses every byte.
      ws_->read_message_max(limit == 0 ? 1 : limit);
      buffer_.clear();
      const auto error = run([&](auto done) { ws_->async_read(buffer_, std::move(done)); });
      if (error) return ended(error);
      if (buffer_.size() > limit) {
        buffer_.clear();
        (void)fail(ended_text());
        return RelayMessage{RelayMessageKind::Oversized, {}};
      }
      const auto data = buffer_.cdata();
      RelayMessage message{ws_->got_text() ? RelayMessageKind::Text : RelayMessageKind::Binary,
                           std::string(static_cast<const char*>(data.data()), data.size())};
      buffer_.clear();
      return message;
    });
  }

  // The event loop is the one place where the socket may be touched while a
  // call runs on the connection's thread: posting to it is safe from any thread.
  void cancel() override {
    net::post(io_, [this] {
      beast::error_code ignored;
      if (ws_) socket().close(ignored);
    });
  }

  void close() override {
    // Only the socket is closed: no close frame, no TLS close_notify.
    beast::error_code ignored;
    if (ws_) socket().close(ignored);
    if (state_ == State::Open) state_ = State::Failed;
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(*ws_); }

  // Starts one asynchronous operation with a handler that keeps its outcome,
  // and runs the connection's event loop until that handler has run. The
  // stream's timer (pings, silence) runs in the same loop, so it acts only
  // while a call waits for the relay.
  template <class Start>
  beast::error_code run(Start start) {
    std::optional<beast::error_code> outcome;
    start([&outcome](const beast::error_code& error, auto&&...) { outcome = error; });
    while (!outcome) {
      io_.restart();
      if (io_.run_one() == 0 && !outcome) return net::error::operation_aborted;
    }
    return *outcome;
  }

  Result<void> open_stream(const RelayUrl& url, const tcp::resolver::results_type& endpoints) {
    auto error = run([&](auto done) { net::async_connect(socket(), endpoints, std::move(done)); });
    if (error) return failure(text_of(error));
    // Frames go out when written, not held back for the peer's acknowledgement.
    socket().set_option(tcp::no_delay(true), error);

    if constexpr (Secure) {
      if (auto secured = secure(url.host); !secured) return secured;
    }

    // The peer's close counts once it has been read, however answering it
    // goes: a relay may drop the connection right after its close frame.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_received_ = true;
    });
    ws_->auto_fragment(false);
    ws_->write_buffer_bytes(WRITE_BUFFER_BYTES);
    ws_->binary(true);
    // The upgrade and the end of a close get the opening time; an open
    // connection is pinged halfway through a silence and given up at its end.
    ws_->set_option(websocket::stream_base::timeout{timeouts_.open, timeouts_.silence, true});
    websocket::response_type response;
    error =
        run([&](auto done) { ws_->async_handshake(response, url.host_header, url.target, std::move(done)); });
    if (error == beast::error::timeout) return failure(timeout_text());
    if (error == websocket::error::upgrade_declined) {
      return failure(text_of(error) + " (HTTP " + std::to_string(response.result_int()) + ")");
    }
    if (error) return failure(text_of(error));
    return {};
  }

  // Runs one call of the connection; whatever the libraries throw fails the
  // connection instead of leaving the worker thread.
  template <class Call>
  auto guarded(Call call) -> decltype(call()) {
    try {
      return call();
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    } catch (const std::exception& thrown) {
      return fail(one_line(thrown.what()));
    } catch (...) {
      return fail("the WebSocket client failed");
    }
  }

  // TLS with the certificate checked for the host: its name, or its address
  // when the URL gives an IP address (sent without SNI, which carries names only).
  Result<void> secure(const std::string& host) {
    SSL* ssl = ws_->next_layer().native_handle();
    beast::error_code not_ip;
    net::ip::make_address(host, not_ip);
    const bool named = not_ip ? SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                         const_cast<char*>(host.c_str())) == 1 &&
                                    SSL_set1_host(ssl, host.c_str()) == 1
                              : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    if (!named) {
      ERR_clear_error();
      return failure("cannot check the relay's certificate for " + one_line(host));
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const auto error = run([&](auto done) {
      ws_->next_layer().async_handshake(net::ssl::stream_base::client, std::move(done));
    });
    if (!error) return {};
    const long verified = SSL_get_verify_result(ssl);
    ERR_clear_error();
    if (verified != X509_V_OK) {
      return failure(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified));
    }
    return failure(text_of(error));
  }

  // The message that ended a read: the peer's close, a clean end of the
  // transport between messages, a message over the limit, or a failure.
  Result<RelayMessage> ended(const beast::error_code& error) {
    if (error == websocket::error::closed || close_received_) {
      end_normally();
      return RelayMessage{RelayMessageKind::Close, {}};
    }
    if (error == beast::error::timeout) return fail(silence_text());
    if (error == websocket::error::message_too_big || error == websocket::error::buffer_overflow) {
      buffer_.clear();
      (void)fail(ended_text());
      return RelayMessage{RelayMessageKind::Oversized, {}};
    }
    if ((error == net::error::eof || error == net::ssl::error::stream_truncated) && buffer_.size() == 0) {
      end_normally();
      return RelayMessage{RelayMessageKind::Closed, {}};
    }
    if (error == net::error::eof || error == net::ssl::error::stream_truncated) {
      buffer_.clear();
      return fail("the relay connection ended in the middle of a message");
    }
    return fail(text_of(error));
  }

  void end_normally() {
    close();
    state_ = State::Ended;
  }

  std::unexpected<std::string> fail(std::string text) {
    close();
    state_ = State::Failed;
    return failure(std::move(text));
  }

  static std::string ended_text() { return "the relay connection has ended"; }
  static std::string timeout_text() { return beast::error_code(beast::error::timeout).message(); }
  std::string silence_text() const {
    return "the relay stopped answering: nothing received for " + duration_text(timeouts_.silence);
  }

  // Declared in the order they are needed: the stream goes first.
  net::io_context io_{1};
  std::unique_ptr<net::ssl::context> tls_;
  RelayTimeouts timeouts_;
  std::optional<Stream> ws_;
  beast::flat_buffer buffer_;
  bool close_received_ = false;
  State state_ = State::Open;
};

// A client context that trusts the system's roots plus the extra ones, and
// verifies every peer.
Result<std::unique_ptr<net::ssl::context>> client_context() {
  auto extra = extra_roots();
  if (!extra) return failure(extra.error());
  auto context = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  if (!platform::add_system_roots(store) && extra->empty()) {
    ERR_clear_error();
    return failure("cannot set up TLS: the system's trusted certificates cannot be read");
  }
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 || !add_to_store(store, *extra)) {
    ERR_clear_error();
    return failure("cannot set up TLS: out of memory");
  }
  context->set_verify_mode(net::ssl::verify_peer);
  return context;
}

template <bool Secure>
Result<std::unique_ptr<RelayConnection>> open_connection(const RelayUrl& url, const RelayTimeouts& timeouts) {
  std::unique_ptr<net::ssl::context> tls;
  if constexpr (Secure) {
    auto context = client_context();
    if (!context) return failure(context.error());
    tls = std::move(*context);
  }
  auto connection = std::make_unique<WebSocketConnection<Secure>>(std::move(tls), timeouts);
  if (auto opened = connection->open(url); !opened) return failure(opened.error());
  return connection;
}

}  // namespace

std::string url_for_text(std::string_view url) {
  url = url.substr(0, url.find('?'));
  bool cut = false;
  if (url.size() > MAX_URL_IN_TEXT) {
    std::size_t end = MAX_URL_IN_TEXT;
    // Never in the middle of a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(url[end]) & 0xC0) == 0x80) --end;
    url = url.substr(0, end);
    cut = true;
  }
  std::string shown;
  shown.reserve(url.size() + 3);
  for (char c : url) {
    if (is_control(c)) {
      shown += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      shown += c;
    }
  }
  if (cut) shown += "...";
  return shown;
}

Result<RelayUrl> parse_relay_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  std::string scheme(url.substr(0, scheme_end == std::string_view::npos ? 0 : scheme_end));
  for (char& c : scheme) c = lower(c);
  if (scheme != "ws" && scheme != "wss") {
    return failure("the relay URL must start with ws:// or wss://: " + url_for_text(url));
  }
  for (char c : url) {
    if (is_control(c)) return malformed("control character", url);
  }

  RelayUrl parsed;
  parsed.secure = scheme == "wss";
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view target = rest.substr(authority_end);
  if (target.empty()) {
    parsed.target = "/";
  } else if (target.front() == '?') {
    parsed.target = "/" + std::string(target);
  } else {
    parsed.target = std::string(target);
  }
  if (authority.find('@') != std::string_view::npos) return malformed("user information", url);

  std::string_view host;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return malformed("bad IPv6 address", url);
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return malformed("bad port", url);
      port = after.substr(1);
    }
    beast::error_code not_v6;
    net::ip::make_address_v6(std::string(host), not_v6);
    if (not_v6) return malformed("bad IPv6 address", url);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return malformed("no host", url);
  if (port && !valid_port(*port)) return malformed("bad port", url);
  parsed.host = std::string(host);
  parsed.port = port ? std::string(*port) : std::string(parsed.secure ? "443" : "80");
  parsed.host_header = std::string(authority);
  return parsed;
}

Result<std::unique_ptr<RelayConnection>> connect_relay(const std::string& url) {
  return connect_relay_with_timeouts(url, RELAY_TIMEOUTS);
}

Result<std::unique_ptr<RelayConnection>> connect_relay_with_timeouts(const std::string& url,
                                                                     const RelayTimeouts& timeouts) {
  try {
    auto parsed = parse_relay_url(url);
    if (!parsed) return failure(parsed.error());
    return parsed->secure ? open_connection<true>(*parsed, timeouts)
                          : open_connection<false>(*parsed, timeouts);
  } catch (const std::bad_alloc&) {
    return failure("out of memory");
  } catch (const std::exception& thrown) {
    return failure(one_line(thrown.what()));
  } catch (...) {
    return failure("the WebSocket client failed");
  }
}

}  // namespace kesto
