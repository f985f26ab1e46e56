// A TCP connection seen as the transfer protocol's byte stream.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "lan/connection_table.h"
#include "platform/net.h"
#include "transfer/byte_stream.h"

namespace kesto {

class TcpStream final : public ByteStream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TcpStream(platform::Socket socket) : socket_(std::move(socket)) {}

  // A stream whose opening must arrive by `deadline`: every read before the
  // stream's first write fails with `late_text` once the deadline has passed.
  // A sender speaks first and hears nothing until its opening frame is read,
  // so the first write is where the opening is known to be complete. Until
  // then the socket is open to eviction through `place`, which must outlive
  // the stream.
  TcpStream(platform::Socket socket, Clock::time_point deadline, std::string late_text,
            ConnectionTable::Place* place = nullptr)
      : socket_(std::move(socket)),
        opening_deadline_(deadline),
        late_text_(std::move(late_text)),
        place_(place) {
    if (place_ != nullptr) place_->watch(socket_);
  }
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream() override { leave_place(); }

  [[nodiscard]] Result<std::size_t> read_some(std::span<char> out) override {
    if (!opening_deadline_) return socket_.receive_some(out);
    auto got = read_opening(out);
    // An eviction shows up here as the end of the stream; say what ended it.
    if (place_ != nullptr && place_->evicted()) return failure(ConnectionTable::EVICTION_TEXT);
    return got;
  }
  [[nodiscard]] Result<void> write_all(std::string_view bytes) override {
    if (opening_deadline_) {
      leave_place();
      opening_deadline_.reset();
    }
    return socket_.send_all(bytes);
  }
  [[nodiscard]] Result<void> flush() override { return {}; }
  void close() override {
    leave_place();
    socket_.close();
  }

 private:
  // Not every system wakes a wait when another thread shuts the socket down
  // (Wine's does not), so an eviction is also looked for between short waits.
  static constexpr std::chrono::milliseconds EVICTION_CHECK{200};

  Result<std::size_t> read_opening(std::span<char> out) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*opening_deadline_ - Clock::now());
      if (left.count() <= 0) return failure(late_text_);
      auto ready = socket_.wait_readable(std::min(left, EVICTION_CHECK));
      if (!ready) return failure(ready.error());
      if (place_ != nullptr && place_->evicted()) return failure(ConnectionTable::EVICTION_TEXT);
      if (*ready) return socket_.receive_some(out);
    }
  }
  // Before the socket closes: an eviction must never shut down a descriptor
  // that has been closed, and maybe reused by another connection.
  void leave_place() {
    if (place_ == nullptr) return;
    place_->leave();
    place_ = nullptr;
  }

  platform::Socket socket_;
  std::optional<Clock::time_point> opening_deadline_;
  std::string late_text_;
  ConnectionTable::Place* place_ = nullptr;
};

}  // namespace kesto
