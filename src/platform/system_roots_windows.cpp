#include <windows.h>
// After windows.h, which it builds on.
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/system_roots.h"

namespace kesto::platform {

// Every certificate of the current user's view of the ROOT store, which holds
// the machine's trusted roots and those the user or the organisation added.
// A certificate OpenSSL cannot read is skipped, not fatal.
bool add_system_roots(X509_STORE* store) {
  const HCERTSTORE system_store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (system_store == nullptr) return false;
  int added = 0;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = ::CertEnumCertificatesInStore(system_store, certificate)) != nullptr) {
    const unsigned char* der = certificate->pbCertEncoded;
    X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
    if (parsed == nullptr) continue;
    // One already in the store counts as added.
    if (X509_STORE_add_cert(store, parsed) == 1 || ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE)
      ++added;
    X509_free(parsed);
  }
  ERR_clear_error();
  ::CertCloseStore(system_store, 0);
  return added > 0;
}

}  // namespace kesto::platform
