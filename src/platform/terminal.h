// Asking the person at the terminal for a secret without showing what they type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesto::platform {

// Secrets longer than this are cut: a line is never buffered without bound.
inline constexpr std::size_t MAX_SECRET_LINE = 4096;

// Shows `prompt` on standard error and reads one line from the terminal with
// echo off, without its line end. Nothing when standard input is not a
// terminal or the input ended before a line.
std::optional<std::string> read_secret_line(std::string_view prompt);

}  // namespace kesto::platform
