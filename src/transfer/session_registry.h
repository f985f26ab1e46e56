// The receive sessions running in the process, so that the program can end
// them all as it exits: a session that is cut off deletes its temporary file
// on its way out, so a receiver that is closed in the middle of a file leaves
// nothing behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "transfer/byte_stream.h"

namespace kesto {

class SessionRegistry {
 public:
  // A session's entry, held while it uses its stream; it must end before
  // the stream closes, since ending all sessions cancels the streams listed.
  class Membership {
   public:
    Membership(SessionRegistry& registry, ByteStream& stream) : registry_(registry), stream_(stream) {
      registry_.add(stream_);
    }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;
    ~Membership() { registry_.remove(stream_); }

   private:
    SessionRegistry& registry_;
    ByteStream& stream_;
  };

  // Cancels the stream of every session in flight, and of every one that
  // joins from now on, then waits until all have ended or `patience` has
  // passed. True when none is left.
  bool end_all(std::chrono::milliseconds patience) {
    std::unique_lock guard(lock_);
    ending_ = true;
    for (ByteStream* stream : streams_) stream->cancel();
    return ended_.wait_for(guard, patience, [&] { return streams_.empty(); });
  }

  std::size_t running() const {
    std::lock_guard guard(lock_);
    return streams_.size();
  }

 private:
  void add(ByteStream& stream) {
    std::lock_guard guard(lock_);
    streams_.insert(&stream);
    if (ending_) stream.cancel();
  }
  void remove(ByteStream& stream) {
    {
      std::lock_guard guard(lock_);
      streams_.erase(&stream);
      if (!streams_.empty()) return;
    }
    ended_.notify_all();
  }

  mutable std::mutex lock_;
  std::condition_variable ended_;
  std::unordered_set<ByteStream*> streams_;
  bool ending_ = false;
};

}  // namespace kesto
