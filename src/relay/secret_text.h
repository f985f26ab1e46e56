// Texts that hold a secret (the password, the bearer token, the app key) are
// overwritten before their memory goes back to the allocator.
#pragma once

#include <openssl/crypto.h>

#include <string>

namespace kesto {

// Overwrites every byte the string holds, beyond its length too: a string that
// was moved from keeps its short text in its own buffer. Leaves it empty.
inline void wipe(std::string& secret) {
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  ~WipeOnExit() { wipe(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

}  // namespace kesto
