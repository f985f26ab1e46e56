/*
 * Builds the strings and the QR bitmap for pairing without touching the window. The pairing link
 * joins the encoded service address and the code, and that link is the kind of text the QR
 * function turns into pixels. The functions keep no state between calls, so they can run in any
 * order.
 */
#include "ui/internet_view_model.h"

#include <exception>
#include <qrcodegen.hpp>

#include "common/strings.h"
#include "common/utf8.h"

namespace kesto::ui {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, where each byte becomes three characters.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Unsigned, because a negative char would index HEX out of bounds: byte 0xE9 must give 14 and
    // 9, hence "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::string pairing_uri(std::string_view service_url, std::string_view code) {
  std::string uri = "tolvar://pair?server=";
  // The slashes go before encoding; afterwards they would read "%2F" and no longer be found.
  uri += percent_encode_component(without_trailing_slashes(service_url));
  uri += "&code=";
  uri += code;
  return uri;
}

std::string spelled_code(std::string_view code) {
  std::string out;
  out.reserve(code.size() * 2);
  for (std::size_t i = 0; i < code.size();) {
    // A byte that starts no valid character counts as one character.
    const std::size_t length =
        decode_utf8_at(code, i).transform([](DecodedChar c) { return c.length; }).value_or(1);
    out.append(code.substr(i, length));
    out += ' ';
    i += length;
  }
  while (!out.empty() && is_ascii_space(out.back())) out.pop_back();
  return out;
}

std::string validity_text(std::uint64_t expires_in_seconds) {
  return "valid " + std::to_string(expires_in_seconds / 60) + " min";
}

std::string fingerprint_text(std::string_view fingerprint) {
  std::string text = "Channel fingerprint  ";
  text += fingerprint;
  text += "  \u2014 must match the iPhone";
  return text;
}

bool start_buttons_enabled(bool busy, std::string_view url, std::string_view email,
                           std::string_view password) {
  return !busy && !url.empty() && !email.empty() && !password.empty();
}

std::optional<RgbaImage> qr_image(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    // The text form stops at a NUL byte; such a text is encoded as plain bytes.
    const std::vector<QrSegment> segments = text.find('\0') == std::string_view::npos
                                                ? QrSegment::makeSegments(std::string(text).c_str())
                                                : std::vector<QrSegment>{QrSegment::makeBytes(
                                                      std::vector<std::uint8_t>(text.begin(), text.end()))};
    // Level M exactly: the encoder would otherwise raise the level when the version has room for it.
    const QrCode code = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION,
                                               QrCode::MAX_VERSION, -1, /*boostEcl=*/false);
    const int modules = code.getSize();
    RgbaImage image;
    image.side = modules + 2 * QR_QUIET_ZONE;
    // Starts all white and opaque, so only dark modules need writing. A symbol of 21 modules gives
    // a side of 27 and 27 × 27 × 4 = 2916 bytes.
    image.pixels.assign(static_cast<std::size_t>(image.side) * static_cast<std::size_t>(image.side) * 4, 255);
    for (int y = 0; y < modules; ++y) {
      for (int x = 0; x < modules; ++x) {
        if (!code.getModule(x, y)) continue;
        // Byte offset of the module's pixel, shifted by the quiet zone on both axes: with a side
        // of 27, module (0, 0) lands at (3 × 27 + 3) × 4 = 336.
        const std::size_t at =
            (static_cast<std::size_t>(y + QR_QUIET_ZONE) * static_cast<std::size_t>(image.side) +
             static_cast<std::size_t>(x + QR_QUIET_ZONE)) *
            4;
        // Red, green and blue drop to zero; the fourth byte keeps its 255, so the pixel stays
        // opaque.
        image.pixels[at] = image.pixels[at + 1] = image.pixels[at + 2] = 0;
      }
    }
    return image;
  } catch (const std::exception&) {
    // data_too_long (a length_error), or an allocation failure: no image.
    return std::nullopt;
  }
}

}  // namespace kesto::ui
