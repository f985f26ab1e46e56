#include "app/events.h"

#include <array>

namespace kesto {

std::string_view event_name(const ServerEvent& event) {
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

void send_relay_event(const Channel<RelayEvent>::Sender& sender, const UiHandle& ui, RelayEvent event) {
  sender.send(std::move(event));
  ui.request_repaint();
}

}  // namespace kesto
