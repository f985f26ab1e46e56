// The listener's account of the connections it has let in: how many are open,
// from which addresses, which have not said HELLO yet, and how long each has
// been waiting for its peer. It decides who may come in when the table is full:
// the phone says HELLO at once and keeps its session busy, so a connection
// still silent, or a session whose peer has long sent nothing, is the cheapest
// one to lose, and neither can hold a real sender out for long. One address
// holds only a few places, so one stranger cannot fill the table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/net.h"

namespace kesto {

class ConnectionTable {
  struct Shared;
  struct Entry;

 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Connections open at once.
    std::size_t max_connections = 256;
    // Connections open at once from one address.
    std::size_t max_per_address = 16;
    // At the cap, a session whose peer has sent nothing for this long may
    // give its place to a newcomer.
    Clock::duration evictable_wait = std::chrono::seconds(10);
  };

  // Why an evicted connection's session ends.
  static constexpr const char* EVICTION_TEXT = "closed to make room for a new connection";

  // A connection's place in the table, held by its thread until it is done
  // with the connection. The calls that touch the socket lock the table, so
  // the one who evicts and the one who owns the socket never race on it; the
  // calls made around every read and write lock nothing.
  class Place {
   public:
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (!shared_) return;
      std::lock_guard guard(shared_->lock);
      shared_->remove(entry_);
    }

    // The socket the connection is served on, which an eviction shuts down
    // from then on; shut down here at once when the eviction came first.
    void watch(platform::Socket& socket) {
      std::lock_guard guard(shared_->lock);
      if (entry_->evicted) {
        (void)socket.shutdown();
      } else {
        entry_->socket = &socket;
      }
    }
    // HELLO is in: the connection is a session now, no longer the first to
    // give way. Idempotent.
    void said_hello() {
      std::lock_guard guard(shared_->lock);
      entry_->said_hello = true;
    }
    // The connection waits for its peer from now on, or no longer.
    void begin_wait() { entry_->waiting_since.store(Clock::now().time_since_epoch().count()); }
    void end_wait() { entry_->waiting_since.store(NOT_WAITING); }
    // The socket is about to close: from here on nobody touches it but its
    // owner. Idempotent.
    void leave() {
      std::lock_guard guard(shared_->lock);
      entry_->socket = nullptr;
    }
    bool evicted() const { return entry_->evicted; }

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
  enum class Refusal {
    Full,         // every place is taken, by connections that may keep it
    AddressFull,  // the newcomer's address holds all the places it may
  };

  explicit ConnectionTable(Limits limits) : shared_(std::make_shared<Shared>()), limits_(limits) {}

  // A place for a connection just accepted from `address`, or why there is
  // none. At the cap a newcomer takes the place of the oldest connection that
  // has not said HELLO, else of the session that has waited longest for its
  // peer, if that wait has lasted `evictable_wait`. The evicted connection's
  // socket is shut down: its thread ends as soon as its blocked wait returns,
  // and is no longer counted.
  std::expected<Admission, Refusal> admit(const std::string& address) {
    std::lock_guard guard(shared_->lock);
    if (shared_->open_from(address) >= limits_.max_per_address) return std::unexpected(Refusal::AddressFull);
    bool evicted = false;
    if (shared_->entries.size() >= limits_.max_connections) {
      const auto victim = choose_victim();
      if (!victim) return std::unexpected(Refusal::Full);
      victim->evicted = true;
      if (victim->socket != nullptr) (void)victim->socket->shutdown();
      shared_->remove(victim);
      evicted = true;
    }
    auto entry = std::make_shared<Entry>();
    entry->address = address;
    shared_->add(entry);
    return Admission{Place(shared_, std::move(entry)), evicted};
  }

  // How many connections hold a place.
  std::size_t open() const {
    std::lock_guard guard(shared_->lock);
    return shared_->entries.size();
  }

 private:
  static constexpr Clock::rep NOT_WAITING = std::numeric_limits<Clock::rep>::max();

  struct Entry {
    std::string address;
    // Under the lock: the socket once the connection's thread has it in hand,
    // until it closes; whether HELLO is in; whether it still holds its place.
    platform::Socket* socket = nullptr;
    bool said_hello = false;
    bool listed = false;
    std::atomic<bool> evicted{false};
    // When the current wait for the peer began, in Clock ticks; NOT_WAITING
    // between waits. Written by the connection's thread without the lock.
    std::atomic<Clock::rep> waiting_since{NOT_WAITING};
  };

  // Outlives the table: connection threads may end after the accept loop.
  struct Shared {
    mutable std::mutex lock;
    // The connections that hold a place, oldest first.
    std::list<std::shared_ptr<Entry>> entries;
    std::unordered_map<std::string, std::size_t> per_address;

    std::size_t open_from(const std::string& address) const {
      const auto found = per_address.find(address);
      return found == per_address.end() ? 0 : found->second;
    }
    void add(const std::shared_ptr<Entry>& entry) {
      entries.push_back(entry);
      ++per_address[entry->address];
      entry->listed = true;
    }
    // Gives the entry's place back; nothing when it has none any more.
    void remove(const std::shared_ptr<Entry>& entry) {
      entry->socket = nullptr;
      if (!std::exchange(entry->listed, false)) return;
      entries.remove(entry);
      if (const auto found = per_address.find(entry->address);
          found != per_address.end() && --found->second == 0)
        per_address.erase(found);
    }
  };

  // The oldest connection without HELLO, else the session longest waiting
  // for its peer past `evictable_wait`; nothing when neither exists.
  std::shared_ptr<Entry> choose_victim() const {
    for (const auto& entry : shared_->entries) {
      if (!entry->said_hello) return entry;
    }
    const Clock::rep latest_start = (Clock::now() - limits_.evictable_wait).time_since_epoch().count();
    std::shared_ptr<Entry> longest;
    Clock::rep longest_start = latest_start;
    for (const auto& entry : shared_->entries) {
      const Clock::rep since = entry->waiting_since.load();
      if (since != NOT_WAITING && since <= longest_start) {
        longest = entry;
        longest_start = since;
      }
    }
    return longest;
  }

  std::shared_ptr<Shared> shared_;
  Limits limits_;
};

}  // namespace kesto
