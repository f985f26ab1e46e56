// One HTTP POST through libcurl, as the service client needs it: a fresh
// handle per call, gzip answers inflated, a connect timeout of 30 s, a server
// that sends nothing for a minute given up, server certificates always
// verified against the system's roots plus the certificates of the file named
// by KESTO_CA_FILE, when it is set.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"

namespace kesto {

// Answers beyond this (after inflating) end the call: the service's answers
// are a few hundred bytes, and nothing a server sends may grow without bound.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{1} << 20;

// A server that has sent nothing for this long is given up: one that accepts
// the connection and never answers must not hold the attempt for ever.
inline constexpr long SERVICE_SILENCE_SECONDS = 60;

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value", beside Content-Type: application/json
  std::string body;                  // sent as it is
  long silence_seconds = SERVICE_SILENCE_SECONDS;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Any answer the server gives, whatever its status; a failure only when there
// is none (a URL the client refuses, name resolution, connection, TLS, I/O, a
// silent server, an unreadable extra CA file, an answer over MAX_ANSWER_BYTES). The failure text
// is the client's own description.
[[nodiscard]] Result<HttpAnswer> http_post(const HttpRequest& request);

}  // namespace kesto
