// The shared look of every view: the theme, the card style, the logo mark and
// the scale from points to pixels.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "ui/palette.h"

namespace kesto::ui {

ImU32 to_u32(Rgb color, std::uint8_t alpha = 255);
ImVec4 to_vec4(Rgb color, std::uint8_t alpha = 255);

// Pixels per point: the monitor's content scale, fixed at start.
void set_content_scale(float scale);
float content_scale();
// A size in points as pixels.
inline float pt(float points) {
  return points * content_scale();
}

// The toolkit's dark theme with the window's own colours.
void apply_theme(ImGuiStyle& style);

struct CardStyle {
  Rgb fill{};
  float rounding = 0;
  ImVec2 margin{};  // inner margin in points: left/right, top/bottom
};
CardStyle card_frame();

// Takes a size × size square from the layout and paints the ring-and-dot mark in it.
void draw_logo(float size);

}  // namespace kesto::ui
