// One line of output per worker event, for the receiver without a window.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "app/events.h"

namespace kesto {

// A compact JSON object: "event" first, then the payload members in key order.
// Non-ASCII text is raw UTF-8 except for what would not show as itself (C1
// and bidi controls, line separators, DEL...), written as \uXXXX escapes that
// decode to the same string: no field carries a terminal command.
std::string event_json_line(const ServerEvent& event);
std::string event_json_line(const RelayEvent& event);

// A readable line. Every character that would not show as itself (controls,
// line and paragraph separators, bidi controls...) is escaped as \n or \u{1b},
// and invalid UTF-8 shows as U+FFFD: one event is always one line, and no
// byte of a peer's text reaches the terminal as a command.
std::string event_text_line(const ServerEvent& event);
std::string event_text_line(const RelayEvent& event);

// Takes the event of either channel that was sent first, so that the printed
// lines keep the order in which the workers sent them (a relay worker's status,
// then the events of the session it starts). Nothing when both are empty.
using AnyEvent = std::variant<ServerEvent, RelayEvent>;
std::optional<AnyEvent> take_next_event(Channel<ServerEvent>::Receiver& server_rx,
                                        Channel<RelayEvent>::Receiver& relay_rx);

}  // namespace kesto
