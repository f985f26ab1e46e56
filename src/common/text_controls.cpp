/*
 * Decides which code points may appear as themselves and rewrites the rest as visible ASCII
 * escapes. Text is decoded one character at a time, each code point is tested, and either its
 * escape or its UTF-8 form is appended. The capped form escapes first and cuts afterwards, so its
 * limit counts the characters of the escapes too: a tab costs two.
 */
#include "common/text_controls.h"

#include <cstdio>

#include "common/utf8.h"

namespace kesto {

bool is_control_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
         c == 0x061C;
}

bool is_unprintable(char32_t c) {
  if (is_control_character(c) || is_bidi_control(c)) return true;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F)) return true;
  if ((c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000) return true;
  if (c == 0x180E || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  if ((c >= 0x0600 && c <= 0x0605) || c == 0x06DD || c == 0x070F) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0xE0000 && c <= 0xE007F)) return true;
  // The mask drops the lowest bit and the plane number, so U+FFFE, U+1FFFF and the last two code
  // points of every other plane match alike.
  return (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF);
}

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
  }
}

std::string escape_unprintable(std::string_view text) {
  return escape_unprintable(text, append_escaped);
}

std::string escape_unprintable(std::string_view text, void (*escape)(std::string& out, char32_t c)) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8_at(text, i);
    const char32_t c = decoded ? decoded->code_point : U'\uFFFD';
    // An undecodable byte advances by one, so decoding resumes at the very next byte and the loop
    // cannot stall.
    i += decoded ? decoded->length : 1;
    if (is_unprintable(c)) {
      escape(shown, c);
    } else {
      append_utf8(shown, c);
    }
  }
  return shown;
}

std::string one_line_capped(std::string_view text, std::size_t max_characters) {
  std::string shown = escape_unprintable(text);
  // The escaped text is valid UTF-8: every byte that is not a continuation byte starts a character.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if ((static_cast<unsigned char>(shown[i]) & 0xC0) == 0x80) continue;
    // Tested before counting, so text of exactly the limit comes back whole; with a limit of 3,
    // "abcd" stops at i = 3 and becomes "abc…".
    if (characters == max_characters) {
      shown.resize(i);
      return shown + "\u2026";
    }
    ++characters;
  }
  return shown;
}

}  // namespace kesto
