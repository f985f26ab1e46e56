#include "headless/event_printer.h"

#include <cstdio>

#include "app/update.h"
#include "common/overloaded.h"
#include "common/text_controls.h"
#include "transfer/wire_json.h"
#include "ui/format.h"

namespace kesto {

namespace {

Json server_payload(const ServerEvent& event) {
  using namespace server_event;
  return std::visit(
      Overloaded{
          [](const Listening& e) {
            return Json{{"addr", e.addr}};
          },
          [](const SessionStarted& e) {
            return Json{{"bytes", e.bytes}, {"device", e.device}, {"files", e.files}, {"via", e.via}};
          },
          [](const FileStarted& e) {
            return Json{{"kind", e.kind}, {"name", e.name}, {"size", e.size}};
          },
          [](const FileProgress& e) {
            return Json{{"name", e.name}, {"received", e.received}, {"speed", e.speed}, {"total", e.total}};
          },
          [](const FileFinished& e) {
            return Json{
                {"error", e.error}, {"name", e.name}, {"ok", e.ok}, {"saved", e.saved}, {"sha256", e.sha256}};
          },
          [](const Summary& e) {
            return Json{{"failed", e.failed}, {"mismatched", e.mismatched}, {"verified", e.verified}};
          },
          [](const SessionEnded&) { return Json::object(); },
          [](const Log& e) {
            return Json{{"line", e.line}};
          },
      },
      event);
}

Json relay_payload(const RelayEvent& event) {
  using namespace relay_event;
  return std::visit(Overloaded{
                        [](const Status& e) {
                          return Json{{"text", e.text}};
                        },
                        [](const SignedIn&) { return Json::object(); },
                        [](const PairingCode& e) {
                          return Json{{"code", e.code}, {"expires_in", e.expires_in}};
                        },
                        [](const Fingerprint& e) {
                          return Json{{"text", e.text}};
                        },
                        [](const Error& e) {
                          return Json{{"message", e.message}};
                        },
                    },
                    event);
}

void append_json_unit(std::string& out, char32_t unit) {
  char escape[16];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
  out += escape;
}

// A character as a JSON string escape: \uXXXX, a surrogate pair beyond U+FFFF.
void append_json_escape(std::string& out, char32_t c) {
  if (c < 0x10000) return append_json_unit(out, c);
  append_json_unit(out, 0xD800 + ((c - 0x10000) >> 10));
  append_json_unit(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
}

// The lines are the wire's JSON (to_wire_json) with unprintable characters
// escaped for the terminal they may be shown on; the wire itself keeps them raw.
std::string json_line(std::string_view name, const Json& payload) {
  std::string line = "{\"event\":" + to_wire_json(Json(name));
  const std::string members = to_wire_json(payload);  // "{...}"
  if (members.size() > 2) line += "," + members.substr(1, members.size() - 2);
  // The writer leaves every character from DEL up raw; those that a terminal acts on or that reorder
  // or break what it shows become escapes, which every JSON reader decodes to the same string. Outside
  // its strings the writer's text is ASCII, and it writes invalid UTF-8 as U+FFFD, so the escapes
  // land only in strings.
  return escape_unprintable(line + "}", append_json_escape);
}

std::string join(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

std::string raw_text_line(const ServerEvent& event) {
  using namespace server_event;
  return std::visit(Overloaded{
                        [](const Listening& e) { return "Listening on " + e.addr; },
                        [](const SessionStarted& e) { return "Session: " + session_line_text(e); },
                        [](const FileStarted& e) {
                          return "Receiving " + e.name + " (" + e.kind + ", " + format_size(e.size) + ")";
                        },
                        [](const FileProgress& e) {
                          return "  " + e.name + ": " + format_size(e.received) + " of " +
                                 format_size(e.total) + " at " + format_speed(e.speed);
                        },
                        [](const FileFinished& e) {
                          if (e.ok)
                            return "\u2714 " + e.name + " saved as " + e.saved + " (sha256 " + e.sha256 + ")";
                          return "\u2716 " + e.name + ": " + e.error;
                        },
                        [](const Summary& e) {
                          std::string line = "Batch check: " + std::to_string(e.verified) + " verified, " +
                                             std::to_string(e.failed) + " failed";
                          return e.mismatched.empty() ? line : line + " (" + join(e.mismatched) + ")";
                        },
                        [](const SessionEnded&) { return std::string("Session ended"); },
                        [](const Log& e) { return e.line; },
                    },
                    event);
}

std::string raw_text_line(const RelayEvent& event) {
  using namespace relay_event;
  return std::visit(Overloaded{
                        [](const Status& e) { return "Tolvar: " + e.text; },
                        [](const SignedIn&) { return std::string("Tolvar: Signed in."); },
                        [](const PairingCode& e) {
                          return "Pairing code " + e.code + " (valid " + std::to_string(e.expires_in) + " s)";
                        },
                        [](const Fingerprint& e) { return "Channel fingerprint " + e.text; },
                        [](const Error& e) { return "Tolvar error: " + e.message; },
                    },
                    event);
}

}  // namespace

std::string event_json_line(const ServerEvent& event) {
  return json_line(event_name(event), server_payload(event));
}
std::string event_json_line(const RelayEvent& event) {
  return json_line(event_name(event), relay_payload(event));
}

// The texts in a line are the peer's or the service's: escaped as a whole, a line
// can neither end early nor carry a terminal command.
std::string event_text_line(const ServerEvent& event) {
  return escape_unprintable(raw_text_line(event));
}
std::string event_text_line(const RelayEvent& event) {
  return escape_unprintable(raw_text_line(event));
}

std::optional<AnyEvent> take_next_event(Channel<ServerEvent>::Receiver& server_rx,
                                        Channel<RelayEvent>::Receiver& relay_rx) {
  const auto server_stamp = server_rx.front_stamp();
  const auto relay_stamp = relay_rx.front_stamp();
  if (relay_stamp && (!server_stamp || *relay_stamp < *server_stamp)) {
    if (auto event = relay_rx.try_receive()) return AnyEvent(std::move(*event));
  }
  if (auto event = server_rx.try_receive()) return AnyEvent(std::move(*event));
  if (auto event = relay_rx.try_receive()) return AnyEvent(std::move(*event));
  return std::nullopt;
}

}  // namespace kesto
