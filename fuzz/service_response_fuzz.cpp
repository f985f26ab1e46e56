// The whole answer path of the service client over any bytes a server sends:
// a loopback HTTP server answers each request with the fuzz input as it is
// (status line, headers, a body that may be chunked or gzip-compressed), and
// the real client reads it: the HTTP library's status, header, chunk and
// gzip handling, the 1 MiB bound on the inflated answer, then our reading of
// status, JSON and members.
//
// The first byte chooses the call: even, the pairing request (bearer token
// sent); odd, the sign-in (password sent). In the rest, "@TOKEN@",
// "@PASSWORD@" and "@KEY@" stand for the bearer token, the password and the
// application key, as a hostile server could echo them back. Whatever the
// bytes, the call never crashes and a failure leaves the client as one
// printable line of bounded length that holds none of the secrets the call
// sent: the password and the key at sign-in, the token and the key when
// pairing. (A sign-in has no token yet: what an answer it cannot read holds
// is no token of the client's.)
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/strings.h"
#include "fuzz_check.h"
#include "relay/app_key.h"
#include "relay/service_client.h"
#include "support/loopback_http_server.h"

namespace {

constexpr std::string_view TOKEN = "tok_5ecret-bearer-value";
constexpr std::string_view PASSWORD = "correct horse battery";

class Server {
 public:
  Server()
      : server_(
            [this](const kesto::testing::HttpRequestSeen&) {
              std::lock_guard lock(mutex_);
              return answer_;
            },
            nullptr, kesto::testing::LoopbackHttpServer::Requests::Dropped) {}

  std::string base_url() const { return server_.base_url(); }
  void answer_with(std::string bytes) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(bytes);
  }

 private:
  std::mutex mutex_;
  std::string answer_;
  kesto::testing::LoopbackHttpServer server_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Server server;
  const std::string key = kesto::app_key();
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  kesto::replace_all(answer, "@TOKEN@", TOKEN);
  kesto::replace_all(answer, "@PASSWORD@", PASSWORD);
  kesto::replace_all(answer, "@KEY@", key);
  server.answer_with(std::move(answer));

  constexpr std::size_t LIMIT = kesto::MAX_FAILURE_TEXT + 3;
  if (data[0] & 1) {
    const auto signed_in =
        kesto::sign_in(server.base_url(), "user@example.org", std::string(PASSWORD), false, "Desk");
    if (!signed_in) kesto::fuzz::check_shown_line(signed_in.error(), LIMIT, {PASSWORD, key});
  } else {
    const auto pairing = kesto::request_pairing(server.base_url(), std::string(TOKEN), 42);
    if (!pairing) kesto::fuzz::check_shown_line(pairing.error(), LIMIT, {TOKEN, key});
  }
  return 0;
}
