/*
 * Reads extra root certificates from a PEM file named by the environment and adds them to an
 * OpenSSL store. extra_roots tells two cases apart: no file named gives an empty list, while a
 * named file that yields no certificate is a failure.
 */
#include "relay/extra_trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/host.h"

namespace kesto {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

void X509Free::operator()(X509* certificate) const {
  X509_free(certificate);
}

std::optional<std::string> extra_ca_file() {
  auto path = platform::environment_variable("KESTO_CA_FILE");
  if (!path || path->empty()) return std::nullopt;
  return path;
}

Result<Certificates> read_ca_file(const std::string& path) {
  std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    // OpenSSL's error queue belongs to the thread, so an entry left here could be taken for a
    // later call's error.
    ERR_clear_error();
    return failure("cannot open the CA file " + path + " (KESTO_CA_FILE)");
  }
  Certificates certificates;
  while (X509* certificate = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    // The list takes ownership of each parsed certificate.
    certificates.emplace_back(certificate);
  }
  // The loop ends on an error: "no start line" at the end of the file.
  ERR_clear_error();
  if (certificates.empty()) return failure("no certificate in the CA file " + path + " (KESTO_CA_FILE)");
  return certificates;
}

Result<Certificates> extra_roots() {
  auto path = extra_ca_file();
  if (!path) return Certificates{};
  return read_ca_file(*path);
}

bool add_to_store(X509_STORE* store, const Certificates& certificates) {
  for (const auto& certificate : certificates) {
    // The store takes its own reference, so the list still frees its own. After a failure, those
    // added earlier stay in the store.
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

}  // namespace kesto
