// The texts, rules and images of the internet view and the pairing card, as
// pure functions: the drawing code lays them out, and tests check them without
// a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::ui {

// Every byte that is not an ASCII letter, digit, "-", ".", "_" or "~" as "%XX"
// (upper-case hexadecimal); the others stay.
std::string percent_encode_component(std::string_view text);

// "tolvar://pair?server={server}&code={code}": the service URL without its
// trailing "/", percent-encoded; the code as it came.
std::string pairing_uri(std::string_view service_url, std::string_view code);

// Every character of the code followed by one space, the trailing space
// dropped: "AB12" reads "A B 1 2". Characters are UTF-8 sequences, so a
// multi-byte one stays whole.
std::string spelled_code(std::string_view code);

// "valid {minutes} min", the lifetime rounded down to whole minutes.
std::string validity_text(std::uint64_t expires_in_seconds);

// "Channel fingerprint  {fp}  — must match the iPhone".
std::string fingerprint_text(std::string_view fingerprint);

// Whether the two start buttons take clicks: no attempt running and the three
// fields each hold at least one byte (a space counts).
bool start_buttons_enabled(bool busy, std::string_view url, std::string_view email,
                           std::string_view password);

// A square RGBA image, row after row, 4 bytes a pixel.
struct RgbaImage {
  int side = 0;
  std::vector<std::uint8_t> pixels;
};

// Modules of quiet zone around the symbol in the QR image.
inline constexpr int QR_QUIET_ZONE = 3;

// The QR code of the text's bytes at error correction level M, in the smallest
// version that holds them, one pixel per module with a white quiet zone; dark
// modules opaque black, the rest opaque white. Nothing when even the largest
// version is too small.
std::optional<RgbaImage> qr_image(std::string_view text);

}  // namespace kesto::ui
