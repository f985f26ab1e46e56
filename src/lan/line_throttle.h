// Keeps a line that can repeat many times a second (an accept that keeps
// failing, connections refused one after another) from flooding the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kesto {

class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineThrottle(Clock::duration interval) : interval_(interval) {}

  // The line to log at `now`, or nothing when one went out less than an
  // interval ago. The next line that goes out says how many were held back,
  // so a burst still shows in the log as one line with its size.
  std::optional<std::string> pass(std::string line, Clock::time_point now) {
    if (last_ && now - *last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    if (held_ > 0) {
      line +=
          " (" + std::to_string(held_) + (held_ == 1 ? " similar line" : " similar lines") + " held back)";
      held_ = 0;
    }
    return line;
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

}  // namespace kesto
