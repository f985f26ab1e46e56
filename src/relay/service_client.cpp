/*
 * Carries out the sign-in and pairing calls as JSON exchanges over HTTP. sign_in and
 * request_pairing each build a URL and a body, send them through post and pick the members they
 * need from the answer. post adds the app key and the bearer token as headers, blocks in http_post
 * and lets read_api_answer decide by the status whether the body is a value or a refusal.
 * Transport failures and refusals alike pass through failure_line there. Sign-in has to come
 * first, because the pairing call needs its token and device id.
 */
#include "relay/service_client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/strings.h"
#include "common/text_controls.h"
#include "platform/host.h"
#include "relay/app_key.h"
#include "relay/http_post.h"
#include "relay/secret_text.h"

namespace kesto {

namespace {

// A value that goes into a header line must not end it: a token with a line
// break would add headers of the server's choosing to our requests.
bool fits_in_header(std::string_view value) {
  // The cast matters where char is signed: the byte 0xC3 would be -61 there and count as below
  // 0x20. As it is, a line feed (0x0A) is refused and bytes from 0x80 up pass.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The whole of an API call, with the sign-in password as one more secret to
// keep out of the failure text.
Result<Json> post(const std::string& url, const std::optional<std::string>& token, const Json& body,
                  std::string_view password) {
  std::string key = app_key();
  WipeOnExit wipe_key(key);
  if (token && !fits_in_header(*token)) {
    return failure("the bearer token holds a character that cannot be sent in a header");
  }
  HttpRequest request{url, {"X-App-Key: " + key}, to_wire_json(body)};
  // At sign-in the serialized body contains the password, so it is wiped on every way out.
  WipeOnExit wipe_body(request.body);
  if (token) request.headers.push_back("Authorization: Bearer " + *token);
  auto answer = http_post(request);
  // http_post has finished with the request when it returns, so the header texts with the key and
  // the token can go at once.
  for (std::string& header : request.headers) wipe(header);
  Result<Json> value = answer ? read_api_answer(answer->status, answer->body) : failure(answer.error());
  // A refusal's text comes from the server and may repeat what was sent. A missing token or
  // password becomes an empty text, which failure_line skips.
  if (!value) return failure(failure_line(std::move(value.error()), {key, token.value_or(""), password}));
  return value;
}

}  // namespace

std::string service_root(std::string_view base_url) {
  return std::string(without_trailing_slashes(base_url)) + "/api/v1";
}

std::string format_hardware_address(const std::array<std::uint8_t, 6>& address) {
  constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string text;
  // The high four bits give the first digit and the low four the second: 0x1A gives 1 and 10, so
  // "1A". The colon goes before each byte but the first.
  for (std::uint8_t byte : address) {
    if (!text.empty()) text += ':';
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0x0F];
  }
  return text;
}

Json device_info(const std::string& device_name) {
  // What the system cannot tell is sent as an empty string, so the object has the same members on
  // every computer.
  const auto address = platform::first_hardware_address();
  return {
      {"name", device_name},
      {"platform", "windows"},
      {"model", "x86_64"},
      {"hostname", platform::host_name().value_or("")},
      {"os_user", platform::environment_variable("USERNAME")
                      .or_else([] { return platform::environment_variable("USER"); })
                      .value_or("")},
      {"mac", address ? format_hardware_address(*address) : ""},
      {"bundle_id", "com.tolvar.kesto.receiver"},
      {"app_version", "1.0.0"},
  };
}

Json sign_in_body(const std::string& email, const std::string& password, Json device) {
  return {{"email", email}, {"password", password}, {"device", std::move(device)}};
}

Json pairing_body(std::int64_t device_id) {
  return {{"device_id", device_id}};
}

Result<Json> read_api_answer(long status, std::string_view body) {
  // Redirect statuses count as answers here too, so their body must parse as JSON or the call
  // fails.
  if (status < 400) {
    auto value = parse_wire_json(body);
    if (!value) return failure("Failed to read JSON: " + value.error());
    return value;
  }
  // A refusal explains itself in "detail", a string or an object with a
  // string "message"; anything else (an error page, too) leaves it blank.
  const Json refusal = parse_wire_json(body).value_or(Json());
  std::string message;
  if (const Json* detail = find_member(refusal, "detail")) {
    if (detail->is_string()) {
      message = detail->get<std::string>();
    } else if (auto inner = string_member(*detail, "message")) {
      message = std::move(*inner);
    }
  }
  // Status 401 with {"detail":"bad code"} gives "HTTP 401: bad code", and so does
  // {"detail":{"message":"bad code"}}. An HTML page with status 502 gives "HTTP 502: " with
  // nothing after it.
  return failure("HTTP " + std::to_string(status) + ": " + message);
}

// Only the token is required; without a usable device id the result keeps 0.
Result<SignIn> read_sign_in(const Json& answer) {
  auto token = string_member(answer, "token");
  if (!token) return failure("no token in response");
  SignIn result{std::move(*token), 0};
  // Anything but an integer in the signed 64-bit range is no device id.
  if (const Json* id = find_member(answer, "device_id")) {
    // Unsigned values are tested first because is_number_integer is true for them as well, and
    // reading 9223372036854775808 as signed would turn it negative. Here it exceeds the maximum
    // and the id stays 0.
    if (id->is_number_unsigned()) {
      const auto value = id->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        result.device_id = static_cast<std::int64_t>(value);
      }
    } else if (id->is_number_integer()) {
      result.device_id = id->get<std::int64_t>();
    }
  }
  return result;
}

Result<Pairing> read_pairing(const Json& answer) {
  auto code = string_member(answer, "code");
  if (!code) return failure("no pairing code");
  auto session_id = string_member(answer, "session_id");
  if (!session_id) return failure("no session id");
  return Pairing{std::move(*code), std::move(*session_id),
                 non_negative_integer_member(answer, "expires_in").value_or(DEFAULT_CODE_LIFETIME)};
}

// The order counts: secrets are replaced before the text is cut, since a cut through the middle of
// one would leave a piece that no longer matches.
std::string failure_line(std::string text, std::initializer_list<std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    // An empty search text would match at every position.
    if (secret.empty()) continue;
    replace_all(text, secret, "[hidden]");
    // The text may have been escaped before it came here, and a secret with unprintable characters
    // then appears in its escaped form.
    if (const std::string shown = escape_unprintable(secret); shown != secret) {
      replace_all(text, shown, "[hidden]");
    }
  }
  text = escape_unprintable(text);
  if (text.size() > MAX_FAILURE_TEXT) {
    // Steps back over UTF-8 continuation bytes so that no character is split. If a two-byte
    // character fills bytes 299 and 300, cut moves from 300 to 299 and the whole character is
    // dropped. The dots come on top of the limit.
    std::size_t cut = MAX_FAILURE_TEXT;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

Result<Json> api_post(const std::string& url, const std::optional<std::string>& token, const Json& body) {
  return post(url, token, body, {});
}

Result<SignIn> sign_in(std::string_view base_url, const std::string& email, const std::string& password,
                       bool create_account, const std::string& device_name) {
  const std::string url = service_root(base_url) + (create_account ? "/register" : "/login");
  Json body = sign_in_body(email, password, device_info(device_name));
  // Refers to the string inside the JSON value itself, so body must stay unchanged until the wipe
  // has run.
  WipeOnExit wipe_password(body["password"].get_ref<std::string&>());
  // There is no token yet; the password is passed separately so that post can hide it in a failure
  // text.
  auto answer = post(url, std::nullopt, body, password);
  if (!answer) return failure(answer.error());
  return read_sign_in(*answer);
}

Result<Pairing> request_pairing(std::string_view base_url, const std::string& token, std::int64_t device_id) {
  auto answer = api_post(service_root(base_url) + "/pair/new", token, pairing_body(device_id));
  if (!answer) return failure(answer.error());
  return read_pairing(*answer);
}

}  // namespace kesto
