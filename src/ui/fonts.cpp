#include "ui/fonts.h"

#include <cmath>
#include <span>
#include <vector>

#include "ui/embedded_assets.h"

namespace kesto::ui {

namespace {

struct BakedFont {
  float size;
  ImFont* font;
};
std::vector<BakedFont> g_fonts;

// The sizes, in points, that the views draw text at.
constexpr float TEXT_SIZES[] = {11, 11.5f, 12, 12.5f, 13, 13.5f, 14, 16};
// Headings and the pairing code only show Latin letters, digits and punctuation.
constexpr float LARGE_SIZES[] = {24, 42};

// Latin, Greek and Cyrillic for file and device names, plus the punctuation,
// arrows and dingbats the views use (— “ ” · ⇄ ✔ ✖ …) and U+FFFD.
constexpr ImWchar TEXT_RANGES[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                                   0x2190, 0x21FF, 0x2700, 0x27BF, 0xFFFD, 0xFFFD, 0};
constexpr ImWchar LARGE_RANGES[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0xFFFD, 0xFFFD, 0};
// The six kind glyphs, which DejaVu Sans lacks.
constexpr ImWchar SYMBOL_RANGES[] = {0x1F3AC, 0x1F3AC, 0x1F3B5, 0x1F3B5, 0x1F4C4, 0x1F4C4, 0x1F4E6,
                                     0x1F4E6, 0x1F4F1, 0x1F4F1, 0x1F5BC, 0x1F5BC, 0};

// Adds the embedded font at one size. The atlas would copy the font's bytes
// for every size (3 MB for the symbols) unless it owns them, so it is handed
// them as its own and then relieved of freeing them: they stay in read-only data.
ImFont* add_embedded(ImFontAtlas& atlas, std::span<const unsigned char> ttf, ImFontConfig config,
                     const ImWchar* ranges) {
  config.FontData = const_cast<void*>(static_cast<const void*>(ttf.data()));
  config.FontDataSize = static_cast<int>(ttf.size());
  config.FontDataOwnedByAtlas = true;
  config.GlyphRanges = ranges;
  ImFont* font = atlas.AddFont(&config);
  atlas.ConfigData.back().FontDataOwnedByAtlas = false;
  return font;
}

void add_font(ImFontAtlas& atlas, float size, float scale, const ImWchar* text_ranges) {
  ImFontConfig config;
  config.SizePixels = size * scale;
  // Half the atlas of the toolkit's default (3), and still sharp.
  config.OversampleH = 2;
  ImFont* font = add_embedded(atlas, text_font_ttf(), config, text_ranges);
  config.MergeMode = true;
  add_embedded(atlas, symbol_font_ttf(), config, SYMBOL_RANGES);
  g_fonts.push_back({size, font});
}

}  // namespace

void load_fonts(ImGuiIO& io, float scale) {
  ImFontAtlas& atlas = *io.Fonts;
  atlas.Clear();
  g_fonts.clear();
  // The default size goes first: the toolkit draws with the atlas's first font.
  add_font(atlas, DEFAULT_FONT_SIZE, scale, TEXT_RANGES);
  for (float size : TEXT_SIZES) {
    if (size != DEFAULT_FONT_SIZE) add_font(atlas, size, scale, TEXT_RANGES);
  }
  for (float size : LARGE_SIZES) add_font(atlas, size, scale, LARGE_RANGES);
  atlas.Build();
}

ImFont* font(float size) {
  const BakedFont* best = &g_fonts.front();
  for (const BakedFont& baked : g_fonts) {
    if (std::fabs(baked.size - size) < std::fabs(best->size - size)) best = &baked;
  }
  return best->font;
}

}  // namespace kesto::ui
