// Hexadecimal test data: published vectors are written in hex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kesto::testing {

// Converts between hex text and raw bytes: decoding takes either letter case, encoding writes
// lower case, and the array forms go through the string ones.
inline std::string from_hex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string bytes;
  // An unpaired last digit is dropped: "abc" gives the single byte 0xAB.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  }
  return bytes;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside DIGITS.
    const auto byte = static_cast<unsigned char>(c);
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 0x0F];
  }
  return hex;
}

template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// Fewer than 32 decoded bytes leave zeros at the end; extra ones are ignored.
inline std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
  const std::string bytes = from_hex(hex);
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size() && i < bytes.size(); ++i)
    out[i] = static_cast<std::uint8_t>(bytes[i]);
  return out;
}

}  // namespace kesto::testing
