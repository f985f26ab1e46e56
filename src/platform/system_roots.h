// The certificate authorities the system trusts, for OpenSSL's TLS clients.
// OpenSSL reads them from files on POSIX systems; on Windows they live in the
// system's certificate store, which OpenSSL does not read.
#pragma once

#include <openssl/types.h>

namespace kesto::platform {

// Adds the system's root certificates to the store. False when none could be
// loaded: the caller then has nothing to verify a server against.
[[nodiscard]] bool add_system_roots(X509_STORE* store);

}  // namespace kesto::platform
