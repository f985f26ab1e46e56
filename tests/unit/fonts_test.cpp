// The window's fonts without a window: the atlas is built on the CPU alone.
#include "ui/fonts.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "ui/embedded_assets.h"

// The fonts' own metrics, read independently of the code under test.
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>

namespace kesto::ui {
namespace {

struct FontFile {
  explicit FontFile(std::span<const unsigned char> ttf) {
    stbtt_InitFont(&info, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0));
  }
  // Pixels of the code point's advance with an em of `em_pixels`.
  float advance(char32_t code_point, float em_pixels) const {
    int advance_units = 0, left_bearing = 0;
    stbtt_GetCodepointHMetrics(&info, static_cast<int>(code_point), &advance_units, &left_bearing);
    return static_cast<float>(advance_units) * stbtt_ScaleForMappingEmToPixels(&info, em_pixels);
  }
  // Pixels from ascender to descender with an em of `em_pixels`.
  float line(float em_pixels) const {
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    return static_cast<float>(ascent - descent) * stbtt_ScaleForMappingEmToPixels(&info, em_pixels);
  }
  stbtt_fontinfo info{};
};

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8_at(text, i);
    if (!decoded) break;
    if (decoded->code_point != U' ') out.push_back(decoded->code_point);
    i += decoded->length;
  }
  return out;
}

std::string hex(char32_t code_point) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code_point));
  return text;
}

bool has_glyph(float size, char32_t code_point) {
  return font(size)->FindGlyphNoFallback(static_cast<ImWchar>(code_point)) != nullptr;
}

class Fonts : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    load_fonts(ImGui::GetIO(), 1);
  }
  void TearDown() override { ImGui::DestroyContext(); }
};

// A size of N points is an em of N pixels at scale 1, for the text font and
// for the symbol font merged into it; the line is the text font's ascender to
// descender at that em.
TEST(FontSizes, EveryFontHasAnEmOfTheSize) {
  const FontFile text(text_font_ttf());
  const FontFile symbols(symbol_font_ttf());
  constexpr float SIZES[] = {11, 11.5f, 12, 12.5f, 13, 13.5f, 14, 16, 24, 42};
  constexpr float SCALES[] = {1, 1.5f, 2};
  constexpr char32_t DOCUMENT = U'\U0001F4C4';
  for (float scale : SCALES) {
    ImGui::CreateContext();
    load_fonts(ImGui::GetIO(), scale);
    // The symbol font is merged in on demand at sizes other than the icons'.
    for (float size : SIZES) want_glyphs("\U0001F4C4", size);
    rebuild_fonts_if_needed();
    for (float size : SIZES) {
      SCOPED_TRACE(testing::Message() << size << " points at scale " << scale);
      const float em = size * scale;
      ImFont* f = font(size);
      EXPECT_NEAR(f->FontSize, text.line(em), 1e-3f * em);
      EXPECT_FLOAT_EQ(line_height(size), f->FontSize);
      EXPECT_NEAR(f->FindGlyph(U'M')->AdvanceX, text.advance(U'M', em), 1e-3f * em);
      EXPECT_NEAR(f->FindGlyph(U'x')->AdvanceX, text.advance(U'x', em), 1e-3f * em);
      const ImFontGlyph* document = font(size)->FindGlyphNoFallback(DOCUMENT);
      ASSERT_NE(document, nullptr);
      EXPECT_NEAR(document->AdvanceX, symbols.advance(DOCUMENT, em), 1e-3f * em);
    }
    ImGui::DestroyContext();
  }
}

TEST_F(Fonts, KindGlyphsAreBakedAtStartAtTheIconSize) {
  for (char32_t kind :
       {U'\U0001F5BC', U'\U0001F3AC', U'\U0001F3B5', U'\U0001F4C4', U'\U0001F4F1', U'\U0001F4E6'}) {
    EXPECT_TRUE(has_glyph(16, kind)) << hex(kind);
  }
  want_glyphs("\U0001F5BC\U0001F3AC\U0001F3B5\U0001F4C4\U0001F4F1\U0001F4E6", 16);
  EXPECT_FALSE(rebuild_fonts_if_needed());
}

constexpr std::string_view SCRIPTS =
    "\u4E2D\u6587 \u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 "
    "\u0928\u092E\u0938\u094D\u0924\u0947 \u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35 \uD55C\uAD6D\uC5B4 "
    "\u65E5\u672C\u8A9E\u304B\u306A \U0001F600";  // 中文 שלום مرحبا नमस्ते สวัสดี 한국어 日本語かな 😀

TEST_F(Fonts, GlyphsOfAnyScriptAreBakedWhenWantedAtThatSizeOnly) {
  ASSERT_FALSE(has_glyph(13.5f, U'\u4E2D'));
  want_glyphs(SCRIPTS, 13.5f);
  EXPECT_TRUE(fonts_rebuild_pending());
  ASSERT_TRUE(rebuild_fonts_if_needed());
  for (char32_t code_point : code_points(SCRIPTS)) {
    EXPECT_TRUE(has_glyph(13.5f, code_point)) << hex(code_point);
  }
  // Another size was not rebuilt for them.
  EXPECT_FALSE(has_glyph(13, U'\u4E2D'));
  EXPECT_FALSE(has_glyph(11, U'\uD55C'));
  // Nothing new: no rebuild.
  want_glyphs(SCRIPTS, 13.5f);
  EXPECT_FALSE(fonts_rebuild_pending());
  EXPECT_FALSE(rebuild_fonts_if_needed());
}

TEST_F(Fonts, GlyphsWantedEarlierSurviveLaterRebuilds) {
  want_glyphs("\u4E2D\u6587", 13.5f);
  ASSERT_TRUE(rebuild_fonts_if_needed());
  want_glyphs("\uD55C\uAD6D\uC5B4", 11);
  ASSERT_TRUE(rebuild_fonts_if_needed());
  EXPECT_TRUE(has_glyph(13.5f, U'\u4E2D'));
  EXPECT_TRUE(has_glyph(11, U'\uD55C'));
  EXPECT_FALSE(has_glyph(13.5f, U'\uD55C'));
}

TEST_F(Fonts, SizesBetweenBakedOnesUseTheNearest) {
  want_glyphs("\u4E2D", 13.4f);
  ASSERT_TRUE(rebuild_fonts_if_needed());
  EXPECT_TRUE(has_glyph(13.5f, U'\u4E2D'));
  EXPECT_EQ(font(13.4f), font(13.5f));
}

// Bytes that are not UTF-8 stand for U+FFFD, which every size has; characters
// that no bundled font has are never baked, so they cause no rebuild.
TEST_F(Fonts, TextsWithNothingToBakeCauseNoRebuild) {
  const std::string_view cases[] = {
      "plain ASCII",
      "\xFF",  // never a UTF-8 byte
      "\x80"
      "abc",               // continuation without a lead
      "\xE4\xB8",          // 中 cut short at the end
      "\xC0\xAF",          // overlong '/'
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      std::string_view("a\0b", 3),
      "tab\tand\nnewline",
      "\U0010FFFD",                                    // private use, in no bundled font
      "\u0378",                                        // unassigned, inside the Greek range baked at start
      "caf\u00E9 \u0416 \u03A9 \u2014 \u2026 \u2714",  // Latin, Cyrillic, Greek, punctuation, dingbats
  };
  for (std::string_view text : cases) {
    for (float size : {11.f, 13.5f, 16.f}) {
      want_glyphs(text, size);
      EXPECT_FALSE(fonts_rebuild_pending()) << testing::PrintToString(std::string(text)) << " at " << size;
    }
  }
  EXPECT_FALSE(rebuild_fonts_if_needed());
  // Asked again: still nothing to do.
  want_glyphs("\U0010FFFD\u0378", 13.5f);
  EXPECT_FALSE(rebuild_fonts_if_needed());
}

// Names come from the peer: what is baked on demand is bounded in count and,
// at large sizes, in area.
TEST_F(Fonts, GlyphsWantedOnDemandAreBounded) {
  struct Case {
    float size;
    std::size_t at_most;
  };
  constexpr Case CASES[] = {{11, 4096}, {42, 2300}};
  // More distinct ideographs than are ever baked on demand.
  std::string text;
  for (char32_t code_point = 0x4E00; code_point < 0x4E00 + 5000; ++code_point) append_utf8(text, code_point);
  for (const Case& bound : CASES) {
    SCOPED_TRACE(testing::Message() << bound.size << " points");
    load_fonts(ImGui::GetIO(), 1);
    want_glyphs(text, bound.size);
    ASSERT_TRUE(rebuild_fonts_if_needed());
    std::size_t baked = 0;
    for (char32_t code_point = 0x4E00; code_point < 0x4E00 + 5000; ++code_point) {
      baked += has_glyph(bound.size, code_point);
    }
    EXPECT_GT(baked, bound.at_most / 2);
    EXPECT_LE(baked, bound.at_most);
    // The rest fall back to U+FFFD for good.
    want_glyphs(text, bound.size);
    EXPECT_FALSE(rebuild_fonts_if_needed());
  }
}

}  // namespace
}  // namespace kesto::ui
