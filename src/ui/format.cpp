/*
 * Turns counts, rates and kinds into display text; speeds are cut to whole bytes and then go
 * through the size formatter, so both share its units.
 */
#include "ui/format.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kesto {

namespace {

std::string fixed(double value, int decimals, std::string_view unit) {
  char text[64];
  auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
  std::string result(text, end);
  result += unit;
  return result;
}

}  // namespace

std::string format_size(std::uint64_t n) {
  const auto value = static_cast<double>(n);
  // The unit is picked before rounding: 1,500,000,000 takes this branch and reads "1.50 GB".
  if (n >= 1'000'000'000) return fixed(value / 1e9, 2, " GB");
  if (n >= 1'000'000) return fixed(value / 1e6, 1, " MB");
  if (n >= 1'000) return fixed(value / 1000.0, 0, " KB");
  return std::to_string(n) + " B";
}

std::string format_speed(double s) {
  std::uint64_t whole = 0;
  // The bound is 2^64: converting a double this large to 64 bits is undefined, so it is capped
  // first; negatives and NaN leave zero.
  if (s >= 18446744073709551616.0) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (s > 0) {  // also false for NaN
    whole = static_cast<std::uint64_t>(s);
  }
  return format_size(whole) + "/s";
}

std::string_view kind_icon(std::string_view kind) {
  if (kind == "photo") return "\U0001F5BC";
  if (kind == "video") return "\U0001F3AC";
  if (kind == "music") return "\U0001F3B5";
  if (kind == "document") return "\U0001F4C4";
  if (kind == "screenshot") return "\U0001F4F1";
  return "\U0001F4E6";
}

}  // namespace kesto
