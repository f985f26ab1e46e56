/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into UTF-8 messages. Both
 * UTF-16 decoders share one loop, which differs only in whether a lone surrogate is replaced or
 * ends the conversion. Error texts take the same route: last_error_text fetches the thread's code,
 * system_error_text has the system format it, and the wide result goes through the replacing
 * decoder.
 */
#include "platform/windows_text.h"

#include <windows.h>

#include <type_traits>

#include "common/utf8.h"

namespace kesto::platform {

namespace {

// The header declares error codes as unsigned long to do without windows.h; this keeps that type
// equal to DWORD.
static_assert(std::is_same_v<DWORD, unsigned long>);
static_assert(sizeof(wchar_t) == 2);

bool is_high_surrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Decodes UTF-16; a lone surrogate becomes U+FFFD, or ends the conversion when `strict`.
std::optional<std::string> decode_utf16(std::wstring_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(text[i]);
    if (is_high_surrogate(unit) && i + 1 < text.size() &&
        is_low_surrogate(static_cast<char16_t>(text[i + 1]))) {
      const char32_t low = static_cast<char16_t>(text[++i]);
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (strict) return std::nullopt;
      append_utf8(out, U'\uFFFD');
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

void append_utf16(std::wstring& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out += static_cast<wchar_t>(code_point);
  } else {
    // The reverse split: 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten bits
    // 0x200 give DE00.
    code_point -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (code_point >> 10));
    out += static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF));
  }
}

}  // namespace

std::wstring utf16_from_utf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto decoded = decode_utf8_at(text, i)) {
      append_utf16(out, decoded->code_point);
      i += decoded->length;
    } else {
      append_utf16(out, U'\uFFFD');
      // Moves one byte only, so decoding resumes at the very next byte and valid text after a bad
      // one is kept.
      ++i;
    }
  }
  return out;
}

std::size_t utf16_fitting_length(std::wstring_view text, std::size_t room) {
  // Past this return the text is longer than `room`, so text[room] exists.
  if (text.size() <= room) return text.size();
  // Cut before a pair's second half, else it would be left alone at the end.
  if (room > 0 && is_high_surrogate(static_cast<char16_t>(text[room - 1])) &&
      is_low_surrogate(static_cast<char16_t>(text[room]))) {
    return room - 1;
  }
  return room;
}

std::string utf8_from_utf16(std::wstring_view text) {
  // Without `strict` the decoder has no path that returns nothing, so the result is dereferenced
  // unchecked.
  return *decode_utf16(text, false);
}

std::optional<std::string> strict_utf8_from_utf16(std::wstring_view text) {
  return decode_utf16(text, true);
}

std::string system_error_text(unsigned long code) {
  wchar_t* message = nullptr;
  // MAX_WIDTH_MASK keeps the message on one line; what is left at the end is a space or two.
  const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (length == 0 || message == nullptr) return "OS error " + std::to_string(code);
  std::wstring_view text(message, length);
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n')) {
    text.remove_suffix(1);
  }
  // Copies the text out before LocalFree, since the view points into the system's buffer.
  std::string out = utf8_from_utf16(text);
  ::LocalFree(message);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string last_error_text() {
  // Call it right after the failed call: another system call in between may replace the code.
  return system_error_text(::GetLastError());
}

}  // namespace kesto::platform
