// Incremental SHA-256 with a lower-case hexadecimal digest.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kesto {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest; the object is spent afterwards.
  Sha256Digest finish();
  // The digest as 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
Sha256Digest sha256_digest(std::string_view bytes);

}  // namespace kesto
