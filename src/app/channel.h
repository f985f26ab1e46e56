// A channel with many senders and one receiver; the receiver never waits.
//
// Unbounded (the window's channels): sends never block, and are dropped once
// the receiver is gone or has closed the channel.
//
// Bounded by weight (the receiver without a window, whose output may drain
// slowly or not at all): `send` waits while the values already waiting weigh
// `limit` or more, so a fast producer is held back instead of filling memory.
// `try_send` never waits, for threads that must not block; it may use
// `headroom` on top of the limit and drops its value beyond that. A value
// heavier than the limit still passes once nothing else waits. Waiting senders
// go in the order they started waiting; closing the channel wakes them all.
//
// Every value is stamped when it enters its channel, from one count shared by
// all channels: a receiver of several channels can take their values in the
// order they were sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kesto {

namespace channel_detail {
inline std::atomic<std::uint64_t> next_stamp{0};
}  // namespace channel_detail

// How much a bounded channel holds: waiting sends stop at `limit` bytes, sends
// that never wait may go `headroom` bytes further.
struct ChannelLimit {
  std::size_t limit = 0;
  std::size_t headroom = 0;
};

template <class T>
class Channel {
 public:
  // The bytes a value holds, its texts included.
  using Weigh = std::size_t (*)(const T&);

 private:
  struct Entry {
    T value;
    std::size_t weight;
    std::uint64_t stamp;
  };

  struct State {
    std::mutex lock;
    std::condition_variable room;
    std::deque<Entry> queue;
    std::optional<ChannelLimit> bound;  // absent: unbounded
    Weigh weigh = nullptr;
    std::size_t weight = 0;  // of everything in the queue
    std::uint64_t next_ticket = 0;
    std::uint64_t serving = 0;
    std::size_t waiting = 0;  // senders blocked for room
    bool open = true;

    bool fits(std::size_t value_weight, std::size_t allowed) const {
      return queue.empty() || weight + value_weight <= allowed;
    }
    void push(T value, std::size_t value_weight) {
      queue.push_back(Entry{std::move(value), value_weight, channel_detail::next_stamp.fetch_add(1)});
      weight += value_weight;
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Puts the value on the channel, waiting for room when it is bounded and full.
    // False when the channel was closed and the value dropped.
    bool send(T value) const {
      State& s = *state_;
      std::unique_lock guard(s.lock);
      if (!s.bound) {
        if (!s.open) return false;
        s.push(std::move(value), 0);
        return true;
      }
      const std::size_t value_weight = s.weigh(value);
      const std::uint64_t ticket = s.next_ticket++;
      auto ready = [&] { return !s.open || (ticket == s.serving && s.fits(value_weight, s.bound->limit)); };
      if (!ready()) {
        ++s.waiting;
        s.room.wait(guard, ready);
        --s.waiting;
      }
      if (!s.open) return false;
      ++s.serving;
      s.push(std::move(value), value_weight);
      // The next in line may fit as well.
      if (s.waiting > 0) s.room.notify_all();
      return true;
    }

    // Puts the value on the channel without ever waiting. False when it was dropped:
    // the channel is closed, or bounded and full up to its headroom.
    bool try_send(T value) const {
      State& s = *state_;
      std::lock_guard guard(s.lock);
      if (!s.open) return false;
      if (!s.bound) {
        s.push(std::move(value), 0);
        return true;
      }
      const std::size_t value_weight = s.weigh(value);
      if (!s.fits(value_weight, s.bound->limit + s.bound->headroom)) return false;
      s.push(std::move(value), value_weight);
      return true;
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      close();
      std::lock_guard guard(state_->lock);
      state_->queue.clear();
      state_->weight = 0;
    }

    std::optional<T> try_receive() {
      State& s = *state_;
      std::lock_guard guard(s.lock);
      if (s.queue.empty()) return std::nullopt;
      Entry entry = std::move(s.queue.front());
      s.queue.pop_front();
      s.weight -= entry.weight;
      if (s.waiting > 0) s.room.notify_all();
      return std::move(entry.value);
    }

    // The stamp of the value that try_receive would take next: values of any two
    // channels were sent in the order of their stamps.
    std::optional<std::uint64_t> front_stamp() const {
      std::lock_guard guard(state_->lock);
      if (state_->queue.empty()) return std::nullopt;
      return state_->queue.front().stamp;
    }

    // From now on every send is dropped, and senders waiting for room return at
    // once; what is already queued can still be received.
    void close() {
      State& s = *state_;
      {
        std::lock_guard guard(s.lock);
        s.open = false;
      }
      s.room.notify_all();
    }

    // How many senders wait for room right now.
    std::size_t waiting_senders() const {
      std::lock_guard guard(state_->lock);
      return state_->waiting;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }

  static std::pair<Sender, Receiver> create_bounded(ChannelLimit bound, Weigh weigh) {
    auto state = std::make_shared<State>();
    state->bound = bound;
    state->weigh = weigh;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace kesto
