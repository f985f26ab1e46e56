/*
 * Wraps OpenSSL's EVP interface for the steps of the tunnel. A drawn private key gives a key pair,
 * the pair and the peer's public key give a shared secret, and HKDF turns that into the session
 * key under which records are sealed and opened with a nonce built from direction and counter.
 * Separately, the two public keys are hashed and the hash shortened to a text for people to
 * compare. The cipher and the KDF are fetched once and shared by later calls; contexts are created
 * per operation and freed by their owning pointers.
 */
#include "relay/tunnel_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/random.h"

namespace kesto {

namespace {

// The free function is part of the type, so the deleter holds no state. unique_ptr skips it for
// null, so a failed OpenSSL constructor needs no special handling.
template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using KdfContextPtr = std::unique_ptr<EVP_KDF_CTX, OpenSslFree<EVP_KDF_CTX_free>>;
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>>;

// Fetched once: a lookup per record would cost more than sealing a small one.
const EVP_CIPHER* chacha20_poly1305() {
  // Initialisation of a local static is thread-safe and happens once. A failed fetch therefore
  // stays null for the rest of the process, and seal_bytes and open_bytes test for it.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

EVP_KDF* hkdf() {
  // Kept like the cipher above, null included; hkdf_sha256 tests for that before creating a
  // context.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// A failed call leaves its reasons in the thread's OpenSSL error queue, where
// they would be taken for the cause of a later TLS failure on the same thread.
std::unexpected<std::string> openssl_failure(std::string text) {
  ERR_clear_error();
  return failure(std::move(text));
}

// OpenSSL's parameter arrays take non-const pointers even for input.
void* input_pointer(const void* data) {
  return const_cast<void*>(data);
}

}  // namespace

void wipe(void* data, std::size_t length) {
  OPENSSL_cleanse(data, length);
}

Result<X25519KeyPair> X25519KeyPair::generate() {
  SecretKey private_key;
  if (auto drawn = platform::fill_random(private_key.mutable_view()); !drawn) {
    return failure("key generation failed: " + drawn.error());
  }
  // The pair takes its own copy; the local one is wiped when this function returns.
  return from_private_key(private_key.view());
}

Result<X25519KeyPair> X25519KeyPair::from_private_key(std::span<const std::uint8_t, 32> private_key) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  X25519KeyPair pair;
  // Goes in as the room available and comes back as the bytes written, hence the second comparison
  // below.
  std::size_t length = pair.public_key_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key_.data(), &length) != 1 ||
      length != pair.public_key_.size()) {
    return openssl_failure("key generation failed");
  }
  pair.private_key_ = SecretKey(private_key);
  return pair;
}

Result<SecretKey> X25519KeyPair::shared_secret(std::span<const std::uint8_t, 32> peer_public_key) const {
  // The pair stores raw bytes rather than an OpenSSL object, so the private key is rebuilt for
  // each exchange.
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key_.view().data(),
                                           private_key_.view().size()));
  PkeyPtr peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!own || !peer) return openssl_failure("key exchange failed");
  PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  SecretKey secret;
  std::size_t length = X25519_KEY_LENGTH;
  // The order is fixed by OpenSSL: initialise, set the peer, derive. The chain stops at the first
  // failure, a null context included, and `secret` is then wiped by its destructor.
  const bool derived = context && EVP_PKEY_derive_init(context.get()) == 1 &&
                       EVP_PKEY_derive_set_peer(context.get(), peer.get()) == 1 &&
                       EVP_PKEY_derive(context.get(), secret.mutable_view().data(), &length) == 1 &&
                       length == X25519_KEY_LENGTH;
  // OpenSSL refuses the all-zero result itself; the second test keeps the
  // refusal if a library version ever stops doing so.
  static constexpr std::array<std::uint8_t, X25519_KEY_LENGTH> ZERO{};
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so the comparison reveals nothing
  // about the secret. A failed derivation ends in the same message as an all-zero result.
  if (!derived || CRYPTO_memcmp(secret.view().data(), ZERO.data(), ZERO.size()) == 0) {
    return openssl_failure("key exchange failed: the phone's public key gives an all-zero shared secret");
  }
  return secret;
}

Result<void> hkdf_sha256(std::string_view salt, std::span<const std::uint8_t> input_key,
                         std::string_view info, std::span<std::uint8_t> out) {
  if (hkdf() == nullptr) return openssl_failure("key derivation failed");
  KdfContextPtr context(EVP_KDF_CTX_new(hkdf()));
  if (!context) return openssl_failure("key derivation failed");
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker. The entries point at the caller's bytes
  // instead of copying them, so those must stay alive until the derivation below.
  OSSL_PARAM params[5];
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, input_pointer(input_key.data()),
                                                      input_key.size());
  // An absent salt and an empty one are the same to HKDF (HMAC pads the key
  // with zeros); OpenSSL is only given the ones that hold bytes.
  if (!salt.empty()) {
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, input_pointer(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, input_pointer(info.data()), info.size());
  }
  // OpenSSL reads up to this marker, so it must follow the last entry used: index 2 without salt
  // and info, 4 with both.
  params[count] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
    // A failed derivation may have written part of the output, so the caller gets zeros instead of
    // a partial key.
    wipe(out.data(), out.size());
    return openssl_failure("key derivation failed");
  }
  return {};
}

Result<SecretKey> derive_session_key(const SecretKey& shared_secret, std::string_view pairing_code) {
  SecretKey key;
  // A different pairing code on the other side is not noticed here: it gives a different key, and
  // the mismatch shows when the first record fails to open.
  if (auto derived = hkdf_sha256(pairing_code, shared_secret.view(), SESSION_KEY_INFO, key.mutable_view());
      !derived) {
    return failure(derived.error());
  }
  return key;
}

RecordNonce record_nonce(std::uint8_t direction, std::uint64_t counter) {
  RecordNonce nonce{};
  nonce[0] = direction;
  // The lowest byte lands at the end: direction 1 and counter 258 (0x0102) give 01, nine zero
  // bytes, then 01 02. As both directions share one key, the first byte keeps their equal counters
  // from giving equal nonces.
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

namespace {

// ChaCha20-Poly1305 over `length` bytes from `in` to `out`, which may be the
// same memory (sealing and opening in place spares a copy of every record).
bool seal_bytes(std::span<const std::uint8_t, 32> key, const RecordNonce& nonce,
                std::string_view associated_data, const unsigned char* in, std::size_t length,
                unsigned char* out, std::array<unsigned char, RECORD_TAG_LENGTH>& tag) {
  // OpenSSL takes lengths as int, so larger ones are refused before the casts below.
  if (length > INT_MAX || associated_data.size() > INT_MAX || chacha20_poly1305() == nullptr) return false;
  CipherContextPtr context(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_length = 0;
  bool ok = context &&
            EVP_EncryptInit_ex2(context.get(), chacha20_poly1305(), key.data(), nonce.data(), nullptr) == 1;
  // A null output pointer marks the input as associated data, which must come before the text. The
  // count it leaves in `written` is overwritten by the next update.
  if (ok && !associated_data.empty()) {
    ok = EVP_EncryptUpdate(context.get(), nullptr, &written, bytes_of(associated_data),
                           static_cast<int>(associated_data.size())) == 1;
  }
  // The tag exists once the final call has succeeded, so it is fetched last. When this returns
  // false, `out` may already be partly overwritten.
  return ok && EVP_EncryptUpdate(context.get(), out, &written, in, static_cast<int>(length)) == 1 &&
         EVP_EncryptFinal_ex(context.get(), out + written, &final_length) == 1 &&
         static_cast<std::size_t>(written) + static_cast<std::size_t>(final_length) == length &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()),
                             tag.data()) == 1;
}

bool open_bytes(std::span<const std::uint8_t, 32> key, const RecordNonce& nonce,
                std::string_view associated_data, const unsigned char* in, std::size_t length,
                const unsigned char* tag, unsigned char* out) {
  if (length > INT_MAX || associated_data.size() > INT_MAX || chacha20_poly1305() == nullptr) return false;
  CipherContextPtr context(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_length = 0;
  // The expected tag is handed over up front because the final call below compares against it.
  bool ok = context &&
            EVP_DecryptInit_ex2(context.get(), chacha20_poly1305(), key.data(), nonce.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(RECORD_TAG_LENGTH),
                                input_pointer(tag)) == 1;
  if (ok && !associated_data.empty()) {
    ok = EVP_DecryptUpdate(context.get(), nullptr, &written, bytes_of(associated_data),
                           static_cast<int>(associated_data.size())) == 1;
  }
  // The update writes plaintext before the tag has been checked; the final call gives the verdict.
  // On false, the caller must discard what is in `out`.
  return ok && EVP_DecryptUpdate(context.get(), out, &written, in, static_cast<int>(length)) == 1 &&
         EVP_DecryptFinal_ex(context.get(), out + written, &final_length) == 1 &&
         static_cast<std::size_t>(written) + static_cast<std::size_t>(final_length) == length;
}

// Chosen over the string_view overload for a non-const std::string, giving the writable pointer
// that in-place work needs.
unsigned char* bytes_of(std::string& text) {
  return reinterpret_cast<unsigned char*>(text.data());
}

}  // namespace

Result<std::string> aead_seal(std::span<const std::uint8_t, 32> key, const RecordNonce& nonce,
                              std::string_view associated_data, std::string_view plaintext) {
  std::string sealed;
  // Reserving the tag's 16 bytes now spares a reallocation when it is appended.
  sealed.reserve(plaintext.size() + RECORD_TAG_LENGTH);
  sealed.append(plaintext);
  if (auto done = aead_seal_in_place(key, nonce, associated_data, sealed); !done) {
    return failure(done.error());
  }
  return sealed;
}

Result<void> aead_seal_in_place(std::span<const std::uint8_t, 32> key, const RecordNonce& nonce,
                                std::string_view associated_data, std::string& record) {
  std::array<unsigned char, RECORD_TAG_LENGTH> tag{};
  // Ciphertext is as long as plaintext, so it can replace it byte for byte. On failure the record
  // may hold a mixture, and clearing it is left to the caller.
  if (!seal_bytes(key, nonce, associated_data, bytes_of(record), record.size(), bytes_of(record), tag)) {
    return openssl_failure("encrypt failed");
  }
  record.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return {};
}

Result<void> aead_open(std::span<const std::uint8_t, 32> key, const RecordNonce& nonce,
                       std::string_view associated_data, std::string_view sealed, std::string& plaintext) {
  plaintext.assign(sealed);
  return aead_open_in_place(key, nonce, associated_data, plaintext);
}

Result<void> aead_open_in_place(std::span<const std::uint8_t, 32> key, const RecordNonce& nonce,
                                std::string_view associated_data, std::string& record) {
  // Without this test the subtraction below would wrap round to a huge length. Exactly 16 bytes is
  // valid: a tag over an empty plaintext.
  if (record.size() < RECORD_TAG_LENGTH) {
    record.clear();
    return failure("decrypt failed");
  }
  // A 20-byte record has 4 bytes of ciphertext, with its tag starting at offset 4.
  const std::size_t length = record.size() - RECORD_TAG_LENGTH;
  if (!open_bytes(key, nonce, associated_data, bytes_of(record), length, bytes_of(record) + length,
                  bytes_of(record))) {
    // Nothing of a record that fails its tag may be used.
    wipe(record.data(), record.size());
    record.clear();
    return openssl_failure("decrypt failed");
  }
  record.resize(length);
  return {};
}

Result<std::array<std::uint8_t, 32>> key_pair_digest(const PublicKey& receiver_key,
                                                     const PublicKey& phone_key) {
  // The receiver's key fills bytes 0 to 31 and the phone's 32 to 63. Both sides must keep this
  // order to arrive at the same digest; fixed lengths make a separator unnecessary.
  std::array<std::uint8_t, 2 * X25519_KEY_LENGTH> both{};
  std::copy(receiver_key.begin(), receiver_key.end(), both.begin());
  std::copy(phone_key.begin(), phone_key.end(), both.begin() + X25519_KEY_LENGTH);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(both.data(), both.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return openssl_failure("fingerprint failed");
  }
  return digest;
}

std::string channel_fingerprint(std::span<const std::uint8_t, 32> digest) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i == 2) text += " \u00B7 ";
    // High half first: 0x3F gives index 3, then 15, so "3F".
    text += DIGITS[digest[i] >> 4];
    text += DIGITS[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace kesto
