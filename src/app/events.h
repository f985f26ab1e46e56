// What worker threads tell the window: ServerEvent from the LAN listener and
// the receive sessions, RelayEvent from the internet-mode worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/channel.h"

namespace kesto {

namespace server_event {
struct Listening {
  std::string addr;
};
struct SessionStarted {
  std::string device;
  std::string via;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
struct FileStarted {
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
};
struct FileProgress {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  double speed = 0.0;
};
struct FileFinished {
  std::string name;
  std::string sha256;
  std::string saved;
  std::string error;
  bool ok = false;
};
struct Summary {
  std::vector<std::string> mismatched;
  std::uint64_t verified = 0;
  std::uint64_t failed = 0;
};
struct SessionEnded {};
struct Log {
  std::string line;
};
}  // namespace server_event

using ServerEvent =
    std::variant<server_event::Listening, server_event::SessionStarted, server_event::FileStarted,
                 server_event::FileProgress, server_event::FileFinished, server_event::Summary,
                 server_event::SessionEnded, server_event::Log>;

namespace relay_event {
struct Status {
  std::string text;
};
struct SignedIn {};
struct PairingCode {
  std::string code;
  std::uint64_t expires_in = 0;
};
struct Fingerprint {
  std::string text;
};
struct Error {
  std::string message;
};
}  // namespace relay_event

using RelayEvent = std::variant<relay_event::Status, relay_event::SignedIn, relay_event::PairingCode,
                                relay_event::Fingerprint, relay_event::Error>;

// The variant's name as declared ("Listening", "Status", ...).
std::string_view event_name(const ServerEvent& event);
std::string_view event_name(const RelayEvent& event);

// The bytes an event holds, its texts included: what a bounded channel counts.
std::size_t event_weight(const ServerEvent& event);

// The toolkit's handle for asking for a new frame; safe to copy to and use
// from any thread. Without a window it wakes whoever consumes the events.
class UiHandle {
 public:
  UiHandle() = default;
  explicit UiHandle(std::function<void()> request_repaint)
      : request_repaint_(std::make_shared<std::function<void()>>(std::move(request_repaint))) {}
  void request_repaint() const {
    if (request_repaint_ && *request_repaint_) (*request_repaint_)();
  }

 private:
  std::shared_ptr<const std::function<void()>> request_repaint_;
};

// A copy of the ServerEvent sender plus the toolkit handle: every send is
// followed by a repaint request, whether or not the window is still there.
// The window's channel is unbounded and no send waits. Without a window the
// channel may be bounded: then `send` waits for room (the sessions and the
// listener, whose peers are held back by it), and the `without_waiting` sends
// drop their event when even the headroom is full (threads that must never
// block, such as the multicast DNS responder's).
class EventSink {
 public:
  EventSink(Channel<ServerEvent>::Sender sender, UiHandle ui)
      : sender_(std::move(sender)), ui_(std::move(ui)) {}

  void send(ServerEvent event) const {
    sender_.send(std::move(event));
    ui_.request_repaint();
  }
  void log(std::string line) const { send(server_event::Log{std::move(line)}); }

  void send_without_waiting(ServerEvent event) const {
    sender_.try_send(std::move(event));
    ui_.request_repaint();
  }
  void log_without_waiting(std::string line) const {
    send_without_waiting(server_event::Log{std::move(line)});
  }

 private:
  Channel<ServerEvent>::Sender sender_;
  UiHandle ui_;
};

// The same rule for the relay worker's events.
void send_relay_event(const Channel<RelayEvent>::Sender& sender, const UiHandle& ui, RelayEvent event);

}  // namespace kesto
