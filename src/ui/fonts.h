// The fonts of the window: DejaVu Sans for text, fallback fonts for the scripts
// it lacks (Chinese, Japanese, Korean, Devanagari, Thai) and Symbola for
// symbols and emoji, all merged into one font per size. A base set of
// characters is baked at start; any other character is baked when a text that
// needs it is about to be drawn, so that names in any script show their glyphs
// without baking every ideograph at every size.
#pragma once

#include <imgui.h>

#include <string_view>

namespace kesto::ui {

// The text size of widgets that name none (buttons, text fields).
inline constexpr float DEFAULT_FONT_SIZE = 14;

// Bakes every size at `scale` pixels per point, so text stays crisp on
// scaled monitors. A size of N points gives each font an em of N × scale
// pixels. Call once, before the first frame; forgets the glyphs wanted so far.
void load_fonts(ImGuiIO& io, float scale);

// The font baked for `size` points; the nearest baked size for any other.
// Rebuilding the atlas replaces every font: ask again each frame, never keep it.
ImFont* font(float size);

// Pixels from one line of text at `size` points to the next (the font's
// ascender to descender, a little more than the em).
float line_height(float size);

// Notes the characters of `text` (UTF-8; invalid bytes count as U+FFFD) that
// the font for `size` lacks but a bundled font has, to be baked by the next
// rebuild. Call with every text about to be drawn; quick when nothing is missing.
void want_glyphs(std::string_view text, float size);

// Between frames (before the toolkit's NewFrame): rebuilds the atlas when
// want_glyphs noted new characters, and says so; the caller then uploads the
// new texture. False at once when nothing is wanted.
bool rebuild_fonts_if_needed();

// Whether the next rebuild_fonts_if_needed will rebuild: a frame that ends so
// must be followed by another, which shows the new glyphs.
bool fonts_rebuild_pending();

}  // namespace kesto::ui
