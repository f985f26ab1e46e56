#include "ui/pairing_card.h"

// GLFW brings the platform's OpenGL header, with what each platform needs before it.
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "ui/internet_view_model.h"
#include "ui/layout.h"
#include "ui/theme.h"

// Windows' OpenGL header stops at version 1.1; the value is the same everywhere.
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace kesto::ui {

namespace {

constexpr float HEADING_SIZE = 11;
constexpr float CODE_SIZE = 42;
constexpr float VALIDITY_SIZE = 11;
constexpr float FINGERPRINT_SIZE = 13;
constexpr float QR_SIDE = 180;

// The image as a texture sampled nearest-neighbour both ways, clamped at the
// edges and without mipmaps, so that the modules stay sharp when enlarged.
// The handle's last release deletes the texture; that happens on the window
// thread, whose OpenGL context is current for the whole run.
TextureHandle upload_texture(const RgbaImage& image) {
  GLuint id = 0;
  glGenTextures(1, &id);
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.side, image.side, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.pixels.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return TextureHandle{.id = id,
                       .owner = std::shared_ptr<void>(nullptr, [id](void*) { glDeleteTextures(1, &id); })};
}

// The QR image follows the Server field: encoded again only when the URI
// changes. A URI too long for any QR version keeps the previous image (or
// none) and is tried again next frame.
void refresh_qr(ReceiverApp& app) {
  std::string uri = pairing_uri(app.tol_url, *app.pairing_code);
  if (app.qr_cache && app.qr_cache->uri == uri) return;
  const std::optional<RgbaImage> image = qr_image(uri);
  if (!image) return;
  // Replacing the cache releases the old texture.
  app.qr_cache = QrCache{.uri = std::move(uri), .texture = upload_texture(*image)};
}

// Items centred in the card, one below the other.
class Centred {
 public:
  Centred() : left_(ImGui::GetCursorScreenPos().x), width_(available_width()) {}
  float width() const { return width_; }
  // Places the cursor for an item this wide, on a whole pixel.
  void place(float item_width) const {
    const float x = std::round(left_ + std::max(0.0f, width_ - item_width) / 2);
    ImGui::SetCursorScreenPos(ImVec2(x, std::round(ImGui::GetCursorScreenPos().y)));
  }
  // A text shortened to the card's width; hovering a shortened one shows it whole.
  void text(const std::string& full, float size, Rgb color) const {
    const std::string shown = fit_end(full, width_, width_at(size));
    place(text_size(shown, size).x);
    shortened_text(shown, full, size, color);
  }

 private:
  float left_;
  float width_;
};

}  // namespace

void pairing_card(ReceiverApp& app) {
  refresh_qr(app);
  Frame card(card_frame());
  const Centred centred;
  centred.text("SCAN WITH THE iOS APP \u2014 or type the code", HEADING_SIZE, COLOR_MUTED);
  gap(8);
  if (app.qr_cache) {
    const float side = std::min(pt(QR_SIDE), centred.width());
    centred.place(side);
    ImGui::Image(reinterpret_cast<ImTextureID>(app.qr_cache->texture.id), ImVec2(side, side));
    gap(8);
  }
  centred.text(spelled_code(*app.pairing_code), CODE_SIZE, COLOR_ACCENT);
  centred.text(validity_text(app.code_expires_in), VALIDITY_SIZE, COLOR_MUTED);
  if (app.fingerprint) {
    gap(8);
    centred.text(fingerprint_text(*app.fingerprint), FINGERPRINT_SIZE, COLOR_OK);
  }
}

}  // namespace kesto::ui
