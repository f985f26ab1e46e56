// Fewer, larger system calls for a conversation of small frames: writes wait
// in a buffer until flush (write_frame flushes after every frame), so a frame
// or a small file with the "VERIFY" behind it goes out as one send; reads take
// whatever the peer has already sent in one receive.
//
// Reading ahead is safe only on the sender's side: the receiver sends nothing
// but answers, so nothing that follows an answer can be taken from it early.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "transfer/byte_stream.h"

namespace kesto::send {

class CoalescingStream final : public ByteStream {
 public:
  explicit CoalescingStream(ByteStream& inner);

  [[nodiscard]] Result<std::size_t> read_some(std::span<char> out) override;
  [[nodiscard]] Result<void> write_all(std::string_view bytes) override;
  [[nodiscard]] Result<void> flush() override;
  void cancel() override { inner_.cancel(); }
  void close() override;

 private:
  ByteStream& inner_;
  std::string pending_writes_;
  std::vector<char> received_;
  // received_[unread_begin_, unread_end_) has come in but not been read yet.
  std::size_t unread_begin_ = 0;
  std::size_t unread_end_ = 0;
};

}  // namespace kesto::send
