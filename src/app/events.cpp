/*
 * Gives events their names and byte weights, and passes relay events to the window. The names and
 * weights are computed from the variant alone, with no shared state, so any thread may ask for
 * them.
 */
#include "app/events.h"

#include <array>

#include "common/overloaded.h"

namespace kesto {

std::string_view event_name(const ServerEvent& event) {
  // Must stay in the variant's order, since the index picks the name: FileStarted is alternative
  // 2. A missing entry still compiles and leaves an empty name.
  static constexpr std::array<std::string_view, std::variant_size_v<ServerEvent>> NAMES = {
      "Listening",    "SessionStarted", "FileStarted",  "FileProgress",
      "FileFinished", "Summary",        "SessionEnded", "Log"};
  return NAMES[event.index()];
}

std::string_view event_name(const RelayEvent& event) {
  static constexpr std::array<std::string_view, std::variant_size_v<RelayEvent>> NAMES = {
      "Status", "SignedIn", "PairingCode", "Fingerprint", "Error"};
  return NAMES[event.index()];
}

std::size_t event_weight(const ServerEvent& event) {
  using namespace server_event;
  // Texts count with their characters; a list of names with each name's own string as well.
  const std::size_t texts =
      std::visit(Overloaded{
                     [](const Listening& e) { return e.addr.size(); },
                     [](const SessionStarted& e) { return e.device.size() + e.via.size(); },
                     [](const FileStarted& e) { return e.name.size() + e.kind.size(); },
                     [](const FileProgress& e) { return e.name.size(); },
                     [](const FileFinished& e) {
                       return e.name.size() + e.sha256.size() + e.saved.size() + e.error.size();
                     },
                     [](const Summary& e) {
                       std::size_t names = 0;
                       // The string objects live in the vector's own storage, outside `sizeof
                       // event`: names of 5 and 7 characters add 12 plus two string objects.
                       for (const auto& name : e.mismatched) names += sizeof name + name.size();
                       return names;
                     },
                     [](const SessionEnded&) { return std::size_t{0}; },
                     [](const Log& e) { return e.line.size(); },
                 },
                 event);
  // The variant's fixed size keeps even SessionEnded from weighing zero.
  return sizeof event + texts;
}

void send_relay_event(const Channel<RelayEvent>::Sender& sender, const UiHandle& ui, RelayEvent event) {
  // Queued before the repaint request, so the woken consumer finds the event; a dropped send still
  // repaints.
  sender.send(std::move(event));
  ui.request_repaint();
}

}  // namespace kesto
