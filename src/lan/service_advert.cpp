/*
 * Turns a receiver name into a DNS-SD record and keeps it registered for as long as a
 * ServiceAdvertisement lives. advertise_service builds the record, starts a responder, registers
 * the record and hands the responder to the returned object. That object also stores the full
 * name, which it needs to unregister.
 */
#include "lan/service_advert.h"

#include <utility>

#include "common/utf8.h"
#include "lan/lan_listener.h"

namespace kesto {

namespace {

bool is_ascii_alnum(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
}

// The longest start of `text` that fits in `limit` bytes and ends on a character boundary.
std::string_view cut_to_bytes(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  // An invalid byte counts as length 1. With a limit of 4, "abcé" is cut to "abc", since 3 + 2
  // exceeds 4.
  while (end < text.size()) {
    const auto decoded = decode_utf8_at(text, end);
    const std::size_t length = decoded ? decoded->length : 1;
    if (end + length > limit) break;
    end += length;
  }
  return text.substr(0, end);
}

}  // namespace

std::string service_label(std::string_view receiver_name) {
  if (receiver_name.empty()) return "KESTO-Receiver";
  // Every character gives one ASCII byte, so any cut falls on a character boundary.
  std::string label;
  // The index counts bytes read, the label bytes written: "Zoë 2" is six bytes and gives the five
  // of "Zo--2". Different names can therefore share a label.
  for (std::size_t i = 0; i < receiver_name.size() && label.size() < MAX_LABEL_BYTES;) {
    const auto decoded = decode_utf8_at(receiver_name, i);
    // A byte that starts no valid character counts as one character.
    const std::size_t length = decoded ? decoded->length : 1;
    label += decoded && is_ascii_alnum(decoded->code_point) ? static_cast<char>(decoded->code_point) : '-';
    i += length;
  }
  return label;
}

platform::ServiceRecord receiver_service_record(std::string_view receiver_name) {
  const std::string label = service_label(receiver_name);
  return platform::ServiceRecord{
      .instance = label,
      .type = SERVICE_TYPE,
      .domain = SERVICE_DOMAIN,
      .host = label + "." + SERVICE_DOMAIN,
      .port = LISTEN_PORT,
      .txt = {{"v", "1"},
              {"proto", "ktp"},
              {"name", std::string(cut_to_bytes(receiver_name, MAX_TXT_NAME_BYTES))}},
  };
}

ServiceAdvertisement::ServiceAdvertisement(std::string full_name,
                                           std::unique_ptr<platform::MdnsResponder> responder)
    : full_name_(std::move(full_name)), responder_(std::move(responder)) {}

// The source is left with a null responder, so its destructor withdraws nothing.
ServiceAdvertisement::ServiceAdvertisement(ServiceAdvertisement&&) noexcept = default;

ServiceAdvertisement& ServiceAdvertisement::operator=(ServiceAdvertisement&& other) noexcept {
  if (this != &other) {
    // Withdraw first, while the old name and responder still belong together. Without the
    // self-check, a self-move would end its own advertisement.
    withdraw();
    full_name_ = std::move(other.full_name_);
    responder_ = std::move(other.responder_);
  }
  return *this;
}

ServiceAdvertisement::~ServiceAdvertisement() {
  withdraw();
}

void ServiceAdvertisement::withdraw() {
  // Null after a move or an earlier withdrawal, which makes repeated calls harmless.
  if (!responder_) return;
  responder_->unregister_service(full_name_);
  responder_.reset();
}

Result<ServiceAdvertisement> advertise_service(const std::string& receiver_name,
                                               platform::ResponderNotice notice) {
  const platform::ServiceRecord record = receiver_service_record(receiver_name);
  // The same label names the responder and the record's host.
  auto responder = platform::start_mdns_responder(service_label(receiver_name), std::move(notice));
  if (!responder) return failure(responder.error());
  // On failure the responder is still owned by the local result and is destroyed on return.
  if (auto registered = (*responder)->register_service(record); !registered)
    return failure(registered.error());
  return ServiceAdvertisement(record.full_name(), std::move(*responder));
}

}  // namespace kesto
