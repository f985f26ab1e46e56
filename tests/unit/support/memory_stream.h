// A byte stream over memory: reads come from a prepared input (in pieces of at
// most `max_read` bytes), writes are collected, and errors can be injected: a
// read error at an input position, every write failing, or the n-th call of
// any kind (read, write or flush) failing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "transfer/byte_stream.h"
#include "transfer/wire_json.h"

namespace kesto::testing {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string input = {}, std::size_t max_read = SIZE_MAX)
      : input_(std::move(input)), max_read_(max_read) {}

  Result<std::size_t> read_some(std::span<char> out) override {
    if (cancelled_) return failure(CANCEL_TEXT);
    if (step_fails()) return failure(*step_error_);
    if (read_error_ && position_ >= fail_at_) return failure(*read_error_);
    std::size_t count = std::min({out.size(), input_.size() - position_, max_read_});
    if (read_error_) count = std::min(count, fail_at_ - position_);
    std::copy_n(input_.data() + position_, count, out.data());
    position_ += count;
    return count;
  }
  Result<void> write_all(std::string_view bytes) override {
    if (cancelled_) return failure(CANCEL_TEXT);
    if (step_fails()) return failure(*step_error_);
    if (write_error_) return failure(*write_error_);
    output_ += bytes;
    return {};
  }
  Result<void> flush() override {
    if (step_fails()) return failure(*step_error_);
    ++flushes_;
    return {};
  }
  void cancel() override { cancelled_ = true; }
  void close() override { closed_ = true; }

  void fail_reads_at(std::size_t position, std::string text) {
    fail_at_ = position;
    read_error_ = std::move(text);
  }
  void fail_writes(std::string text) { write_error_ = std::move(text); }
  // Calls are counted from 0 across read_some, write_all and flush.
  void fail_step(std::size_t step, std::string text) {
    fail_step_ = step;
    step_error_ = std::move(text);
  }
  std::size_t steps() const { return steps_; }

  const std::string& output() const { return output_; }
  std::size_t unread() const { return input_.size() - position_; }
  bool closed() const { return closed_; }
  bool cancelled() const { return cancelled_; }
  int flushes() const { return flushes_; }

 private:
  bool step_fails() {
    const bool fails = step_error_ && steps_ == fail_step_;
    ++steps_;
    return fails;
  }

  std::string input_;
  std::size_t max_read_;
  std::size_t position_ = 0;
  std::size_t fail_at_ = 0;
  std::optional<std::string> read_error_;
  std::optional<std::string> write_error_;
  std::size_t fail_step_ = 0;
  std::optional<std::string> step_error_;
  std::size_t steps_ = 0;
  std::string output_;
  bool closed_ = false;
  bool cancelled_ = false;  // the tests cancel from the stream's own thread
  int flushes_ = 0;
};

// Hands a stream to an owner (a session) while the test keeps looking at it.
class StreamView final : public ByteStream {
 public:
  explicit StreamView(ByteStream& stream) : stream_(stream) {}
  Result<std::size_t> read_some(std::span<char> out) override { return stream_.read_some(out); }
  Result<void> write_all(std::string_view bytes) override { return stream_.write_all(bytes); }
  Result<void> flush() override { return stream_.flush(); }
  void cancel() override { stream_.cancel(); }
  void close() override { stream_.close(); }

 private:
  ByteStream& stream_;
};

// One frame's bytes: the big-endian length, then the body.
inline std::string frame_bytes(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string bytes = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  return bytes + std::string(body);
}

inline std::string message_frame(const Json& value) {
  return frame_bytes(to_wire_json(value));
}

// Splits a byte string of consecutive frames into their bodies.
inline std::vector<std::string> frame_bodies(std::string_view bytes) {
  std::vector<std::string> bodies;
  while (bytes.size() >= 4) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
    bodies.emplace_back(bytes.substr(4, n));
    bytes.remove_prefix(4 + std::min<std::size_t>(n, bytes.size() - 4));
  }
  return bodies;
}

}  // namespace kesto::testing
