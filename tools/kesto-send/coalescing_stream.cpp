/*
 * Buffers both directions of an inner stream. Writes collect in pending_writes_ until the next one
 * would not fit or flush is called; reads are served from received_, which is refilled only once
 * it is used up. Reading does not push out what waits to be written, so flush before waiting for
 * an answer.
 */
#include "coalescing_stream.h"

#include <algorithm>

namespace kesto::send {

namespace {

// Writes this large gain nothing from waiting: they go out at once.
constexpr std::size_t WRITE_BUFFER_SIZE = 64 * 1024;
// Answers are small frames; this holds several.
constexpr std::size_t READ_BUFFER_SIZE = 4096;

}  // namespace

CoalescingStream::CoalescingStream(ByteStream& inner) : inner_(inner), received_(READ_BUFFER_SIZE) {
  pending_writes_.reserve(WRITE_BUFFER_SIZE);
}

Result<std::size_t> CoalescingStream::read_some(std::span<char> out) {
  if (unread_begin_ == unread_end_) {
    if (out.size() >= received_.size()) return inner_.read_some(out);
    auto got = inner_.read_some(received_);
    if (!got) return got;
    unread_begin_ = 0;
    unread_end_ = *got;
  }
  const std::size_t count = std::min(out.size(), unread_end_ - unread_begin_);
  std::copy_n(received_.data() + unread_begin_, count, out.data());
  unread_begin_ += count;
  return count;
}

Result<void> CoalescingStream::write_all(std::string_view bytes) {
  if (pending_writes_.size() + bytes.size() <= WRITE_BUFFER_SIZE) {
    pending_writes_ += bytes;
    return {};
  }
  // With 65,000 bytes waiting, 1,000 more would make 66,000, over 65,536: the old bytes go first,
  // which keeps the order, then the new ones wait.
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= WRITE_BUFFER_SIZE) return inner_.write_all(bytes);
  pending_writes_ = bytes;
  return {};
}

Result<void> CoalescingStream::flush() {
  if (!pending_writes_.empty()) {
    auto written = inner_.write_all(pending_writes_);
    // Cleared even when the write failed, so a later flush cannot send the same bytes twice.
    pending_writes_.clear();
    if (!written) return written;
  }
  return inner_.flush();
}

void CoalescingStream::close() {
  inner_.close();
}

}  // namespace kesto::send
