/*
 * Converts between UTF-8 bytes and code points around one strict decoder. The validity check and
 * the repair both walk the text by the length that decoder reports; on a refusal the check stops,
 * while the repair writes U+FFFD and moves on one byte.
 */
#include "common/utf8.h"

namespace kesto {

// `offset` must not exceed the text's size, because the subtraction below is unsigned; an offset
// equal to the size gives nothing.
std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t offset) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
  const std::size_t available = text.size() - offset;
  if (available == 0) return std::nullopt;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return DecodedChar{lead, 1};

  std::size_t length;
  char32_t code_point;
  char32_t minimum;
  // The lead byte fixes the length, the first payload bits and the smallest value that needs that
  // length.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (available < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // C0 80 would decode to 0, below the two-byte minimum of 0x80, so it is refused.
  const bool overlong = code_point < minimum;
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (overlong || surrogate || code_point > 0x10FFFF) return std::nullopt;
  return DecodedChar{code_point, length};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto decoded = decode_utf8_at(bytes, i);
    if (!decoded) return false;
    i += decoded->length;
  }
  return true;
}

// Does not validate: a surrogate would come out as three bytes that decode_utf8_at refuses.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (auto decoded = decode_utf8_at(bytes, i)) {
      out.append(bytes.substr(i, decoded->length));
      i += decoded->length;
    } else {
      // One mark for each refused byte: a truncated E2 82 becomes two.
      append_utf8(out, U'\uFFFD');
      ++i;
    }
  }
  return out;
}

std::size_t last_char_start(std::string_view text) {
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace kesto
