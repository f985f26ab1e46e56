// A TCP connection seen as the transfer protocol's byte stream.
#pragma once

#include "platform/net.h"
#include "transfer/byte_stream.h"

namespace kesto {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(platform::Socket socket) : socket_(std::move(socket)) {}

  [[nodiscard]] Result<std::size_t> read_some(std::span<char> out) override {
    return socket_.receive_some(out);
  }
  [[nodiscard]] Result<void> write_all(std::string_view bytes) override { return socket_.send_all(bytes); }
  [[nodiscard]] Result<void> flush() override { return {}; }
  void close() override { socket_.close(); }

 private:
  platform::Socket socket_;
};

}  // namespace kesto
