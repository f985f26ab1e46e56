// Texts for byte counts, speeds and kinds of file, shared by every view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kesto {

// Decimal units: "999 B", "1 KB", "1.0 MB", "1.50 GB".
std::string format_size(std::uint64_t bytes);
// format_size of the truncated rate, then "/s".
std::string format_speed(double bytes_per_second);
// The glyph for a sender's kind of file (four UTF-8 bytes).
std::string_view kind_icon(std::string_view kind);

}  // namespace kesto
