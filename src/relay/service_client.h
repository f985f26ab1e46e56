// The client of the Tolvar HTTP API: sign-in (or account creation) and the
// pairing code. Every call blocks; all of it runs on the relay worker thread.
// No failure text holds the password, the bearer token or the app key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "transfer/wire_json.h"

namespace kesto {

struct SignIn {
  std::string token;
  std::int64_t device_id = 0;
};

struct Pairing {
  std::string code;
  std::string session_id;
  std::uint64_t expires_in = 0;
};

// A pairing code's lifetime when the service gives none that can be used.
inline constexpr std::uint64_t DEFAULT_CODE_LIFETIME = 600;

// The API's root under the service's base URL: every trailing "/" removed,
// then "/api/v1". Nothing else is changed.
std::string service_root(std::string_view base_url);

// This computer as sign-in describes it: the device name, fixed platform and
// app values, the host name, the user name and the first hardware address.
Json device_info(const std::string& device_name);

// "00:1A:2B:3C:4D:5E".
std::string format_hardware_address(const std::array<std::uint8_t, 6>& address);

// POSTs `body` as JSON to `url` with the app key (and the bearer token, when
// given) and returns the answer's JSON value.
[[nodiscard]] Result<Json> api_post(const std::string& url, const std::optional<std::string>& token,
                                    const Json& body);

[[nodiscard]] Result<SignIn> sign_in(std::string_view base_url, const std::string& email,
                                     const std::string& password, bool create_account,
                                     const std::string& device_name);

[[nodiscard]] Result<Pairing> request_pairing(std::string_view base_url, const std::string& token,
                                              std::int64_t device_id);

// The pieces of the calls above that need no network.

Json sign_in_body(const std::string& email, const std::string& password, Json device);
Json pairing_body(std::int64_t device_id);

// An answer's status and body as api_post reads them: the JSON value below
// status 400, else "HTTP {status}: {message}".
[[nodiscard]] Result<Json> read_api_answer(long status, std::string_view body);
[[nodiscard]] Result<SignIn> read_sign_in(const Json& answer);
[[nodiscard]] Result<Pairing> read_pairing(const Json& answer);

// A failure as it leaves this client: every occurrence of a non-empty secret
// (as it is, or as it shows once escaped) replaced by "[hidden]", then shown
// as one line of printable text, cut at MAX_FAILURE_TEXT bytes.
inline constexpr std::size_t MAX_FAILURE_TEXT = 300;
std::string failure_line(std::string text, std::initializer_list<std::string_view> secrets);

}  // namespace kesto
