// A TCP connection seen as the transfer protocol's byte stream.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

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
  // so the first write is where the opening is known to be complete.
  TcpStream(platform::Socket socket, Clock::time_point deadline, std::string late_text)
      : socket_(std::move(socket)), opening_deadline_(deadline), late_text_(std::move(late_text)) {}

  [[nodiscard]] Result<std::size_t> read_some(std::span<char> out) override {
    if (opening_deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*opening_deadline_ - Clock::now());
      if (left.count() <= 0) return failure(late_text_);
      auto ready = socket_.wait_readable(left);
      if (!ready) return failure(ready.error());
      if (!*ready) return failure(late_text_);
    }
    return socket_.receive_some(out);
  }
  [[nodiscard]] Result<void> write_all(std::string_view bytes) override {
    opening_deadline_.reset();
    return socket_.send_all(bytes);
  }
  [[nodiscard]] Result<void> flush() override { return {}; }
  void close() override { socket_.close(); }

 private:
  platform::Socket socket_;
  std::optional<Clock::time_point> opening_deadline_;
  std::string late_text_;
};

}  // namespace kesto
