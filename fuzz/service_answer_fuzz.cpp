// The service client's reading of an answer over any status and body: it
// never crashes, a refusal's text starts with its status, and what leaves the
// client as a failure is one printable line of bounded length without the
// secret it was given.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text_controls.h"
#include "common/utf8.h"
#include "fuzz_check.h"
#include "relay/service_client.h"

using kesto::fuzz::check;

namespace {

constexpr std::string_view SECRET = "correct horse battery";

void check_failure_line(const std::string& text) {
  const std::string line = kesto::failure_line(text, {SECRET});
  check(kesto::is_valid_utf8(line), "a failure line is UTF-8", line);
  check(line.size() <= kesto::MAX_FAILURE_TEXT + 3, "a failure line is bounded", line);
  check(line.find(SECRET) == std::string::npos, "a failure line hides the secret", line);
  for (std::size_t at = 0; at < line.size();) {
    const auto decoded = kesto::decode_utf8_at(line, at);
    check(decoded && !kesto::is_unprintable(decoded->code_point), "a failure line is printable", line);
    at += decoded->length;
  }
}

}  // namespace

// The first two bytes choose the status (100 to 599); the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const long status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto answer = kesto::read_api_answer(status, body);
  if (status >= 400) {
    check(!answer, "a status of 400 or above is a failure");
    check(answer.error().starts_with("HTTP " + std::to_string(status) + ": "), "a refusal names its status",
          answer.error());
  }
  if (!answer) {
    check_failure_line(answer.error());
    check_failure_line(answer.error() + std::string(SECRET));
    return 0;
  }
  if (const auto sign_in = kesto::read_sign_in(*answer); !sign_in) {
    check(sign_in.error() == "no token in response", "sign-in fails only for want of a token",
          sign_in.error());
  }
  if (const auto pairing = kesto::read_pairing(*answer); pairing) {
    check(pairing->expires_in == kesto::DEFAULT_CODE_LIFETIME || answer->contains("expires_in"),
          "a lifetime comes from the answer or is the default");
  } else {
    check(pairing.error() == "no pairing code" || pairing.error() == "no session id",
          "pairing fails only for want of a code or a session id", pairing.error());
  }
  return 0;
}
