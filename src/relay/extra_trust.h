// The extra certificate authorities that tests and self-hosted services name
// in KESTO_CA_FILE: trusted beside the system's roots by every TLS client of
// the relay code (the HTTP client and the relay WebSocket), never instead of
// them.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace kesto {

struct X509Free {
  void operator()(X509* certificate) const;
};
using Certificates = std::vector<std::unique_ptr<X509, X509Free>>;

// The path in KESTO_CA_FILE; none when it is unset or empty.
std::optional<std::string> extra_ca_file();

// Every certificate of a PEM file. A file that cannot be opened or holds no
// certificate fails with a text that names it, so that a bad file is told
// apart from a TLS failure.
[[nodiscard]] Result<Certificates> read_ca_file(const std::string& path);

// The certificates of the file in KESTO_CA_FILE; none when it is not set.
[[nodiscard]] Result<Certificates> extra_roots();

// Adds the certificates to a trust store. One the store holds already counts
// as added. False when the store refuses one (out of memory).
[[nodiscard]] bool add_to_store(X509_STORE* store, const Certificates& certificates);

}  // namespace kesto
