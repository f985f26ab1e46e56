// A certificate authority made by the test and server certificates signed by
// it, for HTTPS against a loopback server. Nothing here is ever trusted by the
// system: a client trusts the authority only when it is told to.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kesto::testing {

// The deleters are types with an empty call operator, so the unique_ptr aliases below stay the
// size of a plain pointer. A unique_ptr does not call its deleter on null, so a failed allocation
// needs no case here.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using ServerContext = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Turns OpenSSL's result codes into an exception that names the failed step. Whatever a smart
// pointer already holds is freed as the exception unwinds.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// A certificate for `key` named `common_name`, signed by `issuer` (itself when
// null) with `issuer_key`, with the given extensions (name, value).
inline Certificate make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                                    EVP_PKEY* issuer_key,
                                    std::initializer_list<std::pair<int, const char*>> extensions,
                                    long serial) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  check(X509_set_version(cert, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Both offsets are seconds from now. Starting an hour in the past keeps the certificate valid
  // from its first moment.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  check(X509_set_pubkey(cert, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // A self-signed certificate copies its own subject as issuer, so the common name must be in
  // place before this line.
  check(X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  X509V3_CTX context;
  // Some extension values are computed from these certificates: "hash" reads the subject's public
  // key, set above, and "keyid:always" reads the issuer's subject key identifier. That is why the
  // authority carries one.
  X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    // X509_add_ext stores a copy, so the extension made here still has to be freed; -1 appends it
    // after the others.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, value);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it. X509_sign returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "sign");
  return certificate;
}

inline std::string pem(X509* certificate) {
  // The memory BIO keeps ownership of its buffer, so the text is copied into the string before the
  // BIO is freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  check(out && PEM_write_bio_X509(out.get(), certificate) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

class TestAuthority {
 public:
  TestAuthority()
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
        certificate_(make_certificate(key_.get(), "KESTO test authority", nullptr, key_.get(),
                                      {{NID_basic_constraints, "critical,CA:TRUE"},
                                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                       {NID_subject_key_identifier, "hash"}},
                                      1)) {}

  std::string certificate_pem() const { return pem(certificate_.get()); }

  // A TLS server context whose certificate names `subject_alt_name`
  // ("IP:127.0.0.1", "DNS:other.example").
  ServerContext server(const char* subject_alt_name) const {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key");
    Certificate leaf = make_certificate(key.get(), "loopback", certificate_.get(), key_.get(),
                                        {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_ext_key_usage, "serverAuth"},
                                         {NID_subject_alt_name, subject_alt_name},
                                         {NID_authority_key_identifier, "keyid:always"}},
                                        2);
    // The context takes references of its own to the certificate and the key, so both may go out
    // of scope here. Only the leaf is installed: a client verifies it by trusting
    // certificate_pem().
    ServerContext context(SSL_CTX_new(TLS_server_method()));
    check(context && SSL_CTX_use_certificate(context.get(), leaf.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1,
          "server context");
    return context;
  }

 private:
  // Declared before certificate_ because members are initialised in declaration order and the
  // certificate is built and signed with this key.
  Key key_;
  Certificate certificate_;
};

}  // namespace kesto::testing
