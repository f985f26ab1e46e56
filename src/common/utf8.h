// UTF-8 helpers for text that comes from the operating system or the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesto {

bool is_valid_utf8(std::string_view bytes);

// The same text with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

struct DecodedChar {
  char32_t code_point;
  std::size_t length;  // bytes taken by the character
};

// The character starting at `offset`, or nothing when the bytes there are not valid UTF-8.
std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t offset);

// Byte offset where the last character of `text` starts (text must be valid UTF-8 and non-empty).
std::size_t last_char_start(std::string_view text);

}  // namespace kesto
