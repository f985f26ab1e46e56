// Collects the ServerEvents that a piece of code sends through its EventSink.
#pragma once

#include <vector>

#include "app/events.h"

namespace kesto::testing {

class EventLog {
 public:
  EventLog() : channel_(Channel<ServerEvent>::create()) {}

  EventSink sink() const {
    return EventSink(channel_.first, UiHandle([this] { ++repaints_; }));
  }

  // Everything sent so far (and not yet taken), oldest first.
  std::vector<ServerEvent> take() {
    std::vector<ServerEvent> events;
    while (auto event = channel_.second.try_receive()) events.push_back(std::move(*event));
    return events;
  }

  template <class Variant>
  std::vector<Variant> take_only() {
    std::vector<Variant> found;
    for (auto& event : take()) {
      if (auto* wanted = std::get_if<Variant>(&event)) found.push_back(std::move(*wanted));
    }
    return found;
  }

  int repaints() const { return repaints_; }

 private:
  std::pair<Channel<ServerEvent>::Sender, Channel<ServerEvent>::Receiver> channel_;
  mutable int repaints_ = 0;
};

}  // namespace kesto::testing
