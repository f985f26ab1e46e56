// A TCP connection seen as the transfer protocol's byte stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "lan/connection_table.h"
#include "platform/net.h"
#include "transfer/byte_stream.h"

namespace kesto {

// How long a connection the listener serves may keep it waiting, and what its
// session ends with when it does.
struct ConnectionDeadlines {
  using Clock = std::chrono::steady_clock;
  // The opening must have arrived by then.
  Clock::time_point opening_deadline;
  std::string late_text;
  // After the opening, the longest wait for the peer's next byte, or for the
  // peer to take what is sent.
  std::chrono::milliseconds idle_timeout;
  std::string silent_text;
  std::string stalled_text;
};

class TcpStream final : public ByteStream {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection that waits as long as its peer takes.
  explicit TcpStream(platform::Socket socket) : socket_(std::move(socket)) {}

  // A connection the listener serves. Until the stream's first write every
  // read fails with `late_text` once the opening deadline has passed: a sender
  // speaks first and hears nothing until its opening frame is read, so the
  // first write is where the opening is known to be complete. From then on a
  // read or write that waits for the peer longer than the idle timeout fails.
  // The socket is open to eviction through `place`, which must outlive the
  // stream, and the place learns when the stream waits for its peer.
  TcpStream(platform::Socket socket, ConnectionDeadlines deadlines, ConnectionTable::Place* place)
      : socket_(std::move(socket)), deadlines_(std::move(deadlines)), place_(place) {
    if (place_ != nullptr) place_->watch(socket_);
  }
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream() override { leave_place(); }

  [[nodiscard]] Result<std::size_t> read_some(std::span<char> out) override {
    if (!deadlines_) return socket_.receive_some(out);
    const auto limit = opening_ ? time_left_to_open() : deadlines_->idle_timeout;
    if (limit.count() <= 0) return failure(deadlines_->late_text);
    const auto got = waiting([&] { return socket_.receive_within(out, limit); });
    if (auto ended = why_ended()) return failure(*ended);
    if (!got) return failure(got.error());
    if (!*got) return failure(opening_ ? deadlines_->late_text : deadlines_->silent_text);
    return **got;
  }
  [[nodiscard]] Result<void> write_all(std::string_view bytes) override {
    if (!deadlines_) return socket_.send_all(bytes);
    if (std::exchange(opening_, false) && place_ != nullptr) place_->said_hello();
    const auto sent = waiting([&] { return socket_.send_all_within(bytes, deadlines_->idle_timeout); });
    if (auto ended = why_ended()) return failure(*ended);
    if (!sent) return failure(sent.error());
    if (!*sent) return failure(deadlines_->stalled_text);
    return {};
  }
  [[nodiscard]] Result<void> flush() override { return {}; }
  void cancel() override {
    cancelled_ = true;
    (void)socket_.shutdown();
  }
  void close() override {
    leave_place();
    socket_.close();
  }

 private:
  std::chrono::milliseconds time_left_to_open() const {
    return std::chrono::ceil<std::chrono::milliseconds>(deadlines_->opening_deadline - Clock::now());
  }
  // Runs one wait for the peer, which the place counts as the connection's idle time.
  template <class Wait>
  auto waiting(Wait wait) -> decltype(wait()) {
    if (place_ != nullptr) place_->begin_wait();
    auto outcome = wait();
    if (place_ != nullptr) place_->end_wait();
    return outcome;
  }
  // A shutdown from another thread shows up as the end of the stream or a
  // failed send; say what ended it.
  std::optional<std::string> why_ended() const {
    if (cancelled_) return std::string(CANCEL_TEXT);
    if (place_ != nullptr && place_->evicted()) return std::string(ConnectionTable::EVICTION_TEXT);
    return std::nullopt;
  }
  // Before the socket closes: an eviction must never shut down a descriptor
  // that has been closed, and maybe reused by another connection.
  void leave_place() {
    if (place_ == nullptr) return;
    place_->leave();
    place_ = nullptr;
  }

  platform::Socket socket_;
  std::optional<ConnectionDeadlines> deadlines_;
  bool opening_ = true;
  ConnectionTable::Place* place_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

}  // namespace kesto
