// One line of output per worker event, for the receiver without a window.
#pragma once

#include <string>

#include "app/events.h"

namespace kesto {

// A compact JSON object: "event" first, then the payload members in key order.
std::string event_json_line(const ServerEvent& event);
std::string event_json_line(const RelayEvent& event);

// A readable line. Every character that would not show as itself (controls,
// line and paragraph separators, bidi controls...) is escaped as \n or \u{1b},
// and invalid UTF-8 shows as U+FFFD: one event is always one line, and no
// byte of a peer's text reaches the terminal as a command.
std::string event_text_line(const ServerEvent& event);
std::string event_text_line(const RelayEvent& event);

}  // namespace kesto
