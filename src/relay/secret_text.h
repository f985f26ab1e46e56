// Texts that hold a secret (the password, the bearer token, the app key) are
// overwritten before their memory goes back to the allocator.
#pragma once

#include <openssl/crypto.h>

#include <string>

namespace kesto {

inline void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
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
