// One HTTP POST through libcurl, as the service client needs it: a fresh
// handle per call, gzip answers inflated, a connect timeout of 30 s, a whole
// call given up after a minute, server certificates always verified against
// the system's roots plus the certificates of the file named by KESTO_CA_FILE,
// when it is set.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"

namespace kesto {

// Answers beyond this (after inflating) end the call: the service's answers
// are a few hundred bytes, and nothing a server sends may grow without bound.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{1} << 20;

// A call not over after this long, from its start to the answer's last byte,
// is given up. The answers are a few hundred bytes: a server that never
// answers, or that sends a byte now and then so that no rate limit fires,
// must not hold the attempt (and the window's buttons) for days.
inline constexpr long SERVICE_DEADLINE_SECONDS = 60;

// The failure of a call given up at its deadline:
// "the Tolvar service did not answer within 60 seconds".
std::string no_answer_in_time(long seconds);

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;                  // "Name: value", beside Content-Type: application/json
  std::string body;                                  // sent as it is
  long deadline_seconds = SERVICE_DEADLINE_SECONDS;  // at least 1
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Any answer the server gives, whatever its status; a failure only when there
// is none (a URL the client refuses, name resolution, connection, TLS, I/O, an
// unreadable extra CA file, an answer over MAX_ANSWER_BYTES: the client's own
// description; the deadline passed: no_answer_in_time).
[[nodiscard]] Result<HttpAnswer> http_post(const HttpRequest& request);

}  // namespace kesto
