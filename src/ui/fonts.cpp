#include "ui/fonts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <unordered_set>
#include <vector>

#include "common/utf8.h"
#include "ui/embedded_assets.h"

// The toolkit keeps its copy of stb_truetype private to its atlas builder;
// this one answers which bundled font has a character and how big its em is.
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>

namespace kesto::ui {

namespace {

// The bundled fonts in the order they are asked for a character: the first
// that has it draws it.
enum Source { TEXT, CJK, DEVANAGARI, THAI, SYMBOL, SOURCE_COUNT };

struct SourceFont {
  std::span<const unsigned char> ttf;
  stbtt_fontinfo info{};
  bool usable = false;
  // The font's ascender to descender in ems. The toolkit scales a font so that
  // this height is its size in pixels; a size times this gives an em of that size.
  float height_in_ems = 1;
};

const std::array<SourceFont, SOURCE_COUNT>& sources() {
  static const std::array<SourceFont, SOURCE_COUNT> fonts = [] {
    const std::array<std::span<const unsigned char>, SOURCE_COUNT> files = {
        text_font_ttf(), cjk_font_ttf(), devanagari_font_ttf(), thai_font_ttf(), symbol_font_ttf()};
    std::array<SourceFont, SOURCE_COUNT> all;
    for (std::size_t i = 0; i < all.size(); ++i) {
      SourceFont& font = all[i];
      font.ttf = files[i];
      const int offset = stbtt_GetFontOffsetForIndex(font.ttf.data(), 0);
      font.usable = offset >= 0 && stbtt_InitFont(&font.info, font.ttf.data(), offset) != 0;
      if (font.usable) {
        font.height_in_ems =
            stbtt_ScaleForMappingEmToPixels(&font.info, 1) / stbtt_ScaleForPixelHeight(&font.info, 1);
      }
    }
    return all;
  }();
  return fonts;
}

// The sizes, in points, that the views draw text at.
constexpr float TEXT_SIZES[] = {11, 11.5f, 12, 12.5f, 13, 13.5f, 14, 16};
// Headings and the pairing code only show Latin letters, digits and punctuation.
constexpr float LARGE_SIZES[] = {24, 42};

// Baked at start: Latin, Greek and Cyrillic for file and device names, plus the
// punctuation, arrows and dingbats the views use (— “ ” · ⇄ ✔ ✖ …) and U+FFFD.
// Printable ASCII must stay in every set: want_glyphs skips it unlooked.
constexpr ImWchar TEXT_RANGES[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                                   0x2190, 0x21FF, 0x2700, 0x27BF, 0xFFFD, 0xFFFD, 0};
constexpr ImWchar LARGE_RANGES[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0xFFFD, 0xFFFD, 0};
// The six kind glyphs, which DejaVu Sans lacks, baked at start at the size of
// the rows' icons only: a size's glyph lookup tables reach up to its highest
// character, and up here they cost 0.5 MB more per size. Other sizes bake them
// when wanted, like any other character.
constexpr float KIND_GLYPH_SIZE = 16;
constexpr ImWchar SYMBOL_RANGES[] = {0x1F3AC, 0x1F3AC, 0x1F3B5, 0x1F3B5, 0x1F4C4, 0x1F4C4, 0x1F4E6,
                                     0x1F4E6, 0x1F4F1, 0x1F4F1, 0x1F5BC, 0x1F5BC, 0};

// Half the atlas of the toolkit's default (3), and still sharp.
constexpr int OVERSAMPLE_H = 2;

// Bounds of what is baked on demand, over all sizes. Names come from the peer:
// a stream of distinct ideographs would otherwise make every rebuild slower
// and the atlas taller than a texture can be. The count bounds the rebuild
// (about 0.1 s for 4096 glyphs); the area, an em square per glyph, bounds the
// texture to about 8 million more pixels at any size and scale. Characters
// beyond them show as U+FFFD.
constexpr std::size_t MAX_WANTED_GLYPHS = 4096;
constexpr double MAX_WANTED_AREA = 8e6;

// Code points run up to U+10FFFF.
constexpr std::size_t CODE_POINTS = 0x110000;

struct BakedFont {
  BakedFont(float points, const ImWchar* ranges) : size(points), base_ranges(ranges) {}

  float size;
  const ImWchar* base_ranges;
  ImFont* font = nullptr;
  // Characters baked for this size on demand, by the font that has them.
  std::array<std::vector<ImWchar>, SOURCE_COUNT> wanted{};
  std::unordered_set<char32_t> asked;  // every character of `wanted`
};

struct Fonts {
  ImFontAtlas* atlas = nullptr;
  float scale = 1;
  std::vector<BakedFont> baked;  // the default size first: the toolkit draws with the first font
  // Characters no bundled font has, or beyond the bounds: never baked, never
  // looked up again. A bit per code point, so that its size is fixed.
  std::vector<bool> in_no_font = std::vector<bool>(CODE_POINTS);
  std::size_t wanted_count = 0;
  double wanted_area = 0;  // pixels
  bool rebuild_pending = false;
  // The glyph ranges the atlas reads while it builds; replaced by the next build.
  std::vector<std::vector<ImWchar>> ranges;
};
Fonts g_fonts;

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

// A zero-terminated range list: the base ranges (or none) and one range per
// run of consecutive wanted characters. Null when it would be empty.
const ImWchar* ranges_of(const ImWchar* base, std::vector<ImWchar> wanted) {
  if (base == nullptr && wanted.empty()) return nullptr;
  std::vector<ImWchar>& out = g_fonts.ranges.emplace_back();
  for (const ImWchar* range = base; range != nullptr && range[0] != 0; range += 2) {
    out.push_back(range[0]);
    out.push_back(range[1]);
  }
  std::sort(wanted.begin(), wanted.end());
  for (std::size_t i = 0; i < wanted.size();) {
    std::size_t end = i + 1;
    while (end < wanted.size() && wanted[end] == wanted[end - 1] + 1) ++end;
    out.push_back(wanted[i]);
    out.push_back(wanted[end - 1]);
    i = end;
  }
  out.push_back(0);
  return out.data();
}

void build_atlas() {
  ImFontAtlas& atlas = *g_fonts.atlas;
  atlas.Clear();
  // Rows are added on demand; a power-of-two height would waste up to half the texture.
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  g_fonts.ranges.clear();
  g_fonts.ranges.reserve(g_fonts.baked.size() * SOURCE_COUNT);
  for (BakedFont& baked : g_fonts.baked) {
    baked.font = nullptr;
    for (std::size_t source = 0; source < SOURCE_COUNT; ++source) {
      const SourceFont& from = sources()[source];
      const ImWchar* base = source == TEXT                                      ? baked.base_ranges
                            : source == SYMBOL && baked.size == KIND_GLYPH_SIZE ? SYMBOL_RANGES
                                                                                : nullptr;
      const ImWchar* ranges = ranges_of(base, baked.wanted[source]);
      if (ranges == nullptr || (source != TEXT && !from.usable)) continue;
      ImFontConfig config;
      // Each font by its own metrics, so that every one has an em of the size.
      config.SizePixels = baked.size * g_fonts.scale * from.height_in_ems;
      config.OversampleH = OVERSAMPLE_H;
      config.MergeMode = baked.font != nullptr;
      ImFont* added = add_embedded(atlas, from.ttf, config, ranges);
      if (baked.font == nullptr) baked.font = added;
    }
  }
  atlas.Build();
}

BakedFont& nearest(float size) {
  BakedFont* best = &g_fonts.baked.front();
  for (BakedFont& baked : g_fonts.baked) {
    if (std::fabs(baked.size - size) < std::fabs(best->size - size)) best = &baked;
  }
  return *best;
}

// The first bundled font that has the character, or SOURCE_COUNT.
std::size_t source_of(char32_t code_point) {
  for (std::size_t source = 0; source < SOURCE_COUNT; ++source) {
    const SourceFont& font = sources()[source];
    if (font.usable && stbtt_FindGlyphIndex(&font.info, static_cast<int>(code_point)) != 0) return source;
  }
  return SOURCE_COUNT;
}

// Called only for characters that `baked` lacks.
void want(BakedFont& baked, char32_t code_point) {
  if (code_point >= CODE_POINTS || g_fonts.in_no_font[code_point] || baked.asked.contains(code_point)) return;
  const std::size_t source = source_of(code_point);
  const double em = baked.size * g_fonts.scale;
  const double area = em * em * OVERSAMPLE_H;
  if (source == SOURCE_COUNT || g_fonts.wanted_count >= MAX_WANTED_GLYPHS ||
      g_fonts.wanted_area + area > MAX_WANTED_AREA) {
    g_fonts.in_no_font[code_point] = true;
    return;
  }
  baked.asked.insert(code_point);
  baked.wanted[source].push_back(static_cast<ImWchar>(code_point));
  ++g_fonts.wanted_count;
  g_fonts.wanted_area += area;
  g_fonts.rebuild_pending = true;
}

}  // namespace

void load_fonts(ImGuiIO& io, float scale) {
  g_fonts = Fonts{};
  g_fonts.atlas = io.Fonts;
  g_fonts.scale = scale;
  g_fonts.baked.emplace_back(DEFAULT_FONT_SIZE, TEXT_RANGES);
  for (float size : TEXT_SIZES) {
    if (size != DEFAULT_FONT_SIZE) g_fonts.baked.emplace_back(size, TEXT_RANGES);
  }
  for (float size : LARGE_SIZES) g_fonts.baked.emplace_back(size, LARGE_RANGES);
  build_atlas();
}

ImFont* font(float size) {
  return nearest(size).font;
}

float line_height(float size) {
  return font(size)->FontSize;
}

void want_glyphs(std::string_view text, float size) {
  if (g_fonts.baked.empty()) return;  // no fonts loaded
  // Most texts are printable ASCII, which every size has.
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) - 0x20u < 0x5Fu) ++i;
  if (i == text.size()) return;

  BakedFont& baked = nearest(size);
  while (i < text.size()) {
    char32_t code_point;
    if (const auto decoded = decode_utf8_at(text, i)) {
      code_point = decoded->code_point;
      i += decoded->length;
    } else {
      code_point = U'\uFFFD';
      ++i;
    }
    // Control characters are layout (line breaks, tabs), not glyphs.
    if (code_point < 0x20) continue;
    if (baked.font->FindGlyphNoFallback(static_cast<ImWchar>(code_point)) == nullptr) want(baked, code_point);
  }
}

bool rebuild_fonts_if_needed() {
  if (!g_fonts.rebuild_pending) return false;
  g_fonts.rebuild_pending = false;
  build_atlas();
  return true;
}

bool fonts_rebuild_pending() {
  return g_fonts.rebuild_pending;
}

}  // namespace kesto::ui
