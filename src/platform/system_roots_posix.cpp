#include <openssl/x509_vfy.h>

#include "platform/system_roots.h"

namespace kesto::platform {

// The distribution's bundle and hashed folder (or SSL_CERT_FILE and SSL_CERT_DIR).
bool add_system_roots(X509_STORE* store) {
  return X509_STORE_set_default_paths(store) == 1;
}

}  // namespace kesto::platform
