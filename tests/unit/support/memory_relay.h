// Both ends of a relay connection in memory: what one end sends arrives in the
// other end's inbox. Tests queue messages and failures into an inbox, make
// sends fail, and look at what each end sent, the limits it read with and
// whether it was closed, or make its n-th send or receive fail. An end whose
// inbox is empty reads a normal closure.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/relay_connection.h"

namespace kesto::testing {

class MemoryRelay {
 public:
  enum Side { RECEIVER = 0, PHONE = 1 };

  struct End {
    std::deque<Result<RelayMessage>> inbox;
    std::vector<std::string> sent;
    std::vector<std::size_t> limits;
    std::size_t refused = 0;
    std::optional<std::string> send_error;
    bool closed = false;
    // Sends and receives are counted from 0; the one numbered `fail_step` fails.
    std::size_t steps = 0;
    std::optional<std::size_t> fail_step;

    bool step_fails() {
      const bool fails = fail_step && steps == *fail_step;
      ++steps;
      return fails;
    }

    void queue(RelayMessageKind kind, std::string data = {}) {
      inbox.push_back(RelayMessage{kind, std::move(data)});
    }
    void queue_binary(std::string data) { queue(RelayMessageKind::Binary, std::move(data)); }
    void queue_text(std::string data) { queue(RelayMessageKind::Text, std::move(data)); }
    void queue_failure(std::string text) { inbox.push_back(failure(std::move(text))); }
  };

  MemoryRelay() : ends_(std::make_shared<Ends>()) {}

  // A connection for one side; the relay keeps the state alive for both.
  std::unique_ptr<RelayConnection> connect(Side side) { return std::make_unique<Connection>(ends_, side); }
  End& end(Side side) { return ends_->at(side); }

 private:
  using Ends = std::array<End, 2>;

  class Connection final : public RelayConnection {
   public:
    Connection(std::shared_ptr<Ends> ends, Side side) : ends_(std::move(ends)), side_(side) {}

    Result<void> send_binary(std::string_view bytes) override {
      End& own = ends_->at(side_);
      if (own.step_fails() || own.send_error)
        return failure(own.send_error.value_or("injected send failure"));
      own.sent.emplace_back(bytes);
      ends_->at(side_ == RECEIVER ? PHONE : RECEIVER).queue_binary(std::string(bytes));
      return {};
    }
    Result<RelayMessage> receive(std::size_t limit) override {
      End& own = ends_->at(side_);
      own.limits.push_back(limit);
      if (own.step_fails()) return failure("injected receive failure");
      if (own.inbox.empty()) return RelayMessage{RelayMessageKind::Closed, {}};
      auto next = std::move(own.inbox.front());
      own.inbox.pop_front();
      if (next && next->data.size() > limit) {
        ++own.refused;
        return RelayMessage{RelayMessageKind::Oversized, {}};
      }
      return next;
    }
    void cancel() override {}
    void close() override { ends_->at(side_).closed = true; }

   private:
    std::shared_ptr<Ends> ends_;
    Side side_;
  };

  std::shared_ptr<Ends> ends_;
};

}  // namespace kesto::testing
