// The receiver's DNS-SD advertisement: the label rule, the service record and
// the advertisement that stays up while the application runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/mdns_responder.h"

namespace kesto {

// A DNS-SD service type needs "_tcp" as its protocol label, and multicast DNS
// answers only in "local.".
inline constexpr const char* SERVICE_TYPE = "_duvivaduz._tcp";
inline constexpr const char* SERVICE_DOMAIN = "local.";

// A DNS label holds at most this many bytes.
inline constexpr std::size_t MAX_LABEL_BYTES = 63;
// A TXT string holds at most 255 bytes, "name=" included.
inline constexpr std::size_t MAX_TXT_NAME_BYTES = 250;

// The receiver name as a DNS label: ASCII letters and digits stay, every other
// character becomes one "-", cut to MAX_LABEL_BYTES; "KESTO-Receiver" when empty.
std::string service_label(std::string_view receiver_name);

// What is announced for a receiver name: instance and host from the label,
// LISTEN_PORT, and the TXT pairs "v", "proto", "name" in that order. "name" is
// the receiver name itself, cut at a character boundary only where it would
// not fit in a TXT string.
platform::ServiceRecord receiver_service_record(std::string_view receiver_name);

// Keeps the service announced; withdraws it and shuts the responder down when
// it goes away.
class ServiceAdvertisement {
 public:
  ServiceAdvertisement(std::string full_name, std::unique_ptr<platform::MdnsResponder> responder);
  ServiceAdvertisement(ServiceAdvertisement&&) noexcept;
  ServiceAdvertisement& operator=(ServiceAdvertisement&&) noexcept;
  ~ServiceAdvertisement();

  const std::string& full_name() const { return full_name_; }

 private:
  void withdraw();

  std::string full_name_;
  std::unique_ptr<platform::MdnsResponder> responder_;
};

// Starts the responder and registers the receiver's service. `notice` hears,
// on the responder's thread, which responder serves and what becomes of the name.
[[nodiscard]] Result<ServiceAdvertisement> advertise_service(const std::string& receiver_name,
                                                             platform::ResponderNotice notice = {});

}  // namespace kesto
