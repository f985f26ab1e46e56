// Text helpers shared by the Windows side of src/platform: the system speaks
// UTF-16 and numbered errors, the rest of the program speaks UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kesto::platform {

// UTF-8 to UTF-16; every invalid byte becomes U+FFFD.
std::wstring utf16_from_utf8(std::string_view text);

// How many units of the text's start fit in `room` units without splitting a
// surrogate pair: the length to copy into a fixed-size buffer of the system.
std::size_t utf16_fitting_length(std::wstring_view text, std::size_t room);

// UTF-16 to UTF-8; every lone surrogate becomes U+FFFD.
std::string utf8_from_utf16(std::wstring_view text);

// UTF-16 to UTF-8, or nothing when the text holds a lone surrogate.
std::optional<std::string> strict_utf8_from_utf16(std::wstring_view text);

// The system's one-line message for an error code (GetLastError, WSAGetLastError).
std::string system_error_text(unsigned long code);

// The message for the calling thread's last error (GetLastError).
std::string last_error_text();

}  // namespace kesto::platform
