// One line of output per worker event, for the receiver without a window.
#pragma once

#include <string>

#include "app/events.h"

namespace kesto {

// A compact JSON object: "event" first, then the payload members in key order.
std::string event_json_line(const ServerEvent& event);
std::string event_json_line(const RelayEvent& event);

// A readable log line.
std::string event_text_line(const ServerEvent& event);
std::string event_text_line(const RelayEvent& event);

}  // namespace kesto
