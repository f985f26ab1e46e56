// An unbounded channel with many senders and one receiver. Sends never block
// and are dropped once the receiver is gone; the receiver never waits.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kesto {

template <class T>
class Channel {
  struct State {
    std::mutex lock;
    std::deque<T> queue;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // False when the receiver is gone and the value was dropped.
    bool send(T value) const {
      std::lock_guard guard(state_->lock);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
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
      std::lock_guard guard(state_->lock);
      state_->receiver_alive = false;
      state_->queue.clear();
    }

    std::optional<T> try_receive() {
      std::lock_guard guard(state_->lock);
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace kesto
