// The listener's count of open connections, and which of them have not said
// HELLO yet. At the cap a newcomer takes the place of the oldest connection
// still waiting for its HELLO: the phone says HELLO at once, so a connection
// still silent is the cheapest one to lose, and silent connections can then
// never hold a real sender out. Only when every open connection is a real
// session is the newcomer refused.
#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/net.h"

namespace kesto {

class ConnectionTable {
  struct Shared;
  // One connection while it holds a place; in `Shared::waiting` from its
  // admission until its HELLO is in, its socket closes or it is evicted.
  struct Entry {
    platform::Socket* socket = nullptr;  // once the connection's thread has it in hand
    bool evicted = false;
    bool counted = true;  // whether this connection's place is in `Shared::open`
  };

 public:
  // Why an evicted connection's session ends.
  static constexpr const char* EVICTION_TEXT = "closed to make room for a new connection";

  // A connection's place under the cap, held by its thread until it is done
  // with the connection. Every call locks the table: the one who evicts and
  // the one who owns the socket never race on it.
  class Place {
   public:
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (!shared_) return;
      std::lock_guard guard(shared_->lock);
      shared_->leave(entry_);
      if (entry_->counted) --shared_->open;
    }

    // The socket the connection is served on, which an eviction shuts down
    // from then on; shut down here at once when the eviction came first.
    void watch(platform::Socket& socket) {
      std::lock_guard guard(shared_->lock);
      if (entry_->evicted) {
        (void)socket.shutdown();
      } else if (shared_->is_waiting(entry_)) {
        entry_->socket = &socket;
      }
    }
    // HELLO is in, or the socket is about to close: from here on nobody
    // touches the socket but its owner. Idempotent.
    void leave() {
      std::lock_guard guard(shared_->lock);
      shared_->leave(entry_);
    }
    bool evicted() const {
      std::lock_guard guard(shared_->lock);
      return entry_->evicted;
    }

   private:
    friend class ConnectionTable;
    Place(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry)
        : shared_(std::move(shared)), entry_(std::move(entry)) {}

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Entry> entry_;
  };

  struct Admission {
    Place place;
    bool evicted_another = false;
  };

  explicit ConnectionTable(std::size_t max_connections)
      : shared_(std::make_shared<Shared>()), max_connections_(max_connections) {}

  // A place for a connection just accepted, or nothing when the cap is
  // reached and every open connection has said HELLO. An evicted connection
  // hands its place over: its thread ends as soon as its blocked wait
  // returns, and is no longer counted.
  std::optional<Admission> admit() {
    std::lock_guard guard(shared_->lock);
    bool evicted = false;
    if (shared_->open >= max_connections_) {
      if (shared_->waiting.empty()) return std::nullopt;
      const auto oldest = shared_->waiting.front();
      oldest->evicted = true;
      oldest->counted = false;
      if (oldest->socket != nullptr) (void)oldest->socket->shutdown();
      shared_->leave(oldest);
      evicted = true;
    } else {
      ++shared_->open;
    }
    auto entry = std::make_shared<Entry>();
    shared_->waiting.push_back(entry);
    return Admission{Place(shared_, std::move(entry)), evicted};
  }

 private:
  // Outlives the table: connection threads may end after the accept loop.
  struct Shared {
    std::mutex lock;
    std::size_t open = 0;
    // Oldest first; at most one entry per open connection.
    std::list<std::shared_ptr<Entry>> waiting;

    bool is_waiting(const std::shared_ptr<Entry>& entry) const {
      return std::find(waiting.begin(), waiting.end(), entry) != waiting.end();
    }
    void leave(const std::shared_ptr<Entry>& entry) {
      entry->socket = nullptr;
      waiting.remove(entry);
    }
  };

  std::shared_ptr<Shared> shared_;
  std::size_t max_connections_;
};

}  // namespace kesto
