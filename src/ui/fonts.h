// The fonts of the window: DejaVu Sans with Symbola merged in for the kind
// glyphs, baked at every size the views use.
#pragma once

#include <imgui.h>

namespace kesto::ui {

// The text size of widgets that name none (buttons, text fields).
inline constexpr float DEFAULT_FONT_SIZE = 14;

// Bakes every size at `scale` pixels per point, so text stays crisp on
// scaled monitors. Call once, before the first frame.
void load_fonts(ImGuiIO& io, float scale);

// The font baked for `size` points; the nearest baked size for any other.
ImFont* font(float size);

}  // namespace kesto::ui
