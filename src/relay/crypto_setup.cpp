#include "relay/crypto_setup.h"

#include <openssl/crypto.h>

namespace kesto {

void set_up_crypto_library() {
  // The first initialisation decides: later calls asking for the configuration
  // (libcurl's, Asio's) find it already settled.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace kesto
