// The window's named colours (opaque sRGB).
#pragma once

#include <cstdint>

namespace kesto {

// Gives the interface one shared set of compile-time colours, each stored as red, green and blue
// bytes from 0 to 255 in that order, with no alpha; drawing code converts them to the toolkit's
// formats.
struct Rgb {
  std::uint8_t r, g, b;
};

inline constexpr Rgb COLOR_TEXT{0xE8, 0xEA, 0xF0};
inline constexpr Rgb COLOR_MUTED{0x8A, 0x93, 0xA6};
inline constexpr Rgb COLOR_ACCENT{0x5B, 0x8C, 0xFF};
inline constexpr Rgb COLOR_OK{0x34, 0xD3, 0x99};
inline constexpr Rgb COLOR_ERROR{0xF8, 0x71, 0x71};
inline constexpr Rgb COLOR_CARD{0x16, 0x1A, 0x22};
inline constexpr Rgb COLOR_PANEL{0x0A, 0x0C, 0x10};
inline constexpr Rgb COLOR_HEADER{0x12, 0x15, 0x1C};
inline constexpr Rgb COLOR_HOVER{0x1D, 0x22, 0x2D};
inline constexpr Rgb COLOR_PRESSED{0x24, 0x2A, 0x38};
inline constexpr Rgb COLOR_WELL{0x0E, 0x10, 0x16};

}  // namespace kesto
