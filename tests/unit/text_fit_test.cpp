/*
 * Checks the shortening of text to a given width with an ellipsis, at the end, in the middle, or
 * in one part of a sentence. The functions under test take the measuring function as an argument,
 * so the tests pass simple ones whose widths can be added up by hand instead of a real font.
 */
#include "ui/text_fit.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace kesto::ui {
namespace {

// One unit per code point, an invalid byte included: simple enough to count
// by eye in the table, and it makes an accent or a joiner take room of its own.
float code_points(std::string_view text) {
  float width = 0;
  // The loop adds one to the width per round, while the body moves on by the decoded length, or by
  // one byte where decoding fails, so it ends on malformed text too.
  for (std::size_t i = 0; i < text.size(); ++width) {
    const auto decoded = decode_utf8_at(text, i);
    i += decoded ? decoded->length : 1;
  }
  return width;
}

struct FitCase {
  const char* why;
  std::string text;
  float width;
  std::string end;     // fit_end
  std::string middle;  // fit_middle
};

TEST(TextFit, ShortensOnCharacterBoundaries) {
  // "photo.jpg" is 9 units wide. At width 8 the ellipsis takes 1 and leaves 7: fit_end keeps the
  // first 7, fit_middle keeps 3 in front and 4 behind. At 0.5 not even the ellipsis fits, so the
  // result is empty.
  const FitCase cases[] = {
      {"fits as it is", "photo.jpg", 9, "photo.jpg", "photo.jpg"},
      {"one too long", "photo.jpg", 8, "photo.j\u2026", "pho\u2026.jpg"},
      {"room for the ellipsis only", "photo.jpg", 1, "\u2026", "\u2026"},
      {"no room at all", "photo.jpg", 0.5f, "", ""},
      {"empty text", "", 0, "", ""},
      {"a path keeps its folder's name", "/home/ann/photos/2026/trip/KESTO", 14, "/home/ann/pho\u2026",
       "/home/\u2026p/KESTO"},
      {"Chinese", "\u4E2D\u6587\u6587\u4EF6\u540D.txt", 5, "\u4E2D\u6587\u6587\u4EF6\u2026",
       "\u4E2D\u6587\u2026xt"},
      {"four-byte characters", "\U0001F600\U0001F601\U0001F602\U0001F603", 3, "\U0001F600\U0001F601\u2026",
       "\U0001F600\u2026\U0001F603"},
      {"accents stay on their letter", "e\u0301e\u0301e\u0301e\u0301", 5, "e\u0301e\u0301\u2026",
       "e\u0301\u2026e\u0301"},
      {"an emoji sequence stays whole", "\U0001F469\u200D\U0001F4BBabc", 3, "\u2026", "\u2026c"},
      {"a variation selector stays with its symbol", "\u2764\uFE0F\u2764\uFE0Fab", 4, "\u2764\uFE0F\u2026",
       "\u2764\uFE0F\u2026b"},
      {"invalid bytes are characters of their own",
       "\xFF\xFE"
       "abcd",
       4,
       "\xFF\xFE"
       "a\u2026",
       "\xFF\u2026"
       "cd"},
  };
  for (const FitCase& c : cases) {
    EXPECT_EQ(fit_end(c.text, c.width, code_points), c.end) << c.why;
    EXPECT_EQ(fit_middle(c.text, c.width, code_points), c.middle) << c.why;
    // Measures the results again with the same function, so an expected text in the table that is
    // itself too wide would fail here.
    EXPECT_LE(code_points(fit_end(c.text, c.width, code_points)), c.width) << c.why;
    EXPECT_LE(code_points(fit_middle(c.text, c.width, code_points)), c.width) << c.why;
  }
}

TEST(TextFit, WorksWithWidthsOfTheirOwn) {
  // Wide and narrow letters, as a proportional font has them; "…" is wide too.
  const auto width_of = [](std::string_view text) {
    float width = 0;
    for (std::size_t i = 0; i < text.size();) {
      const auto decoded = decode_utf8_at(text, i);
      width += decoded && decoded->code_point == U'i' ? 1.0f : 3.0f;
      i += decoded ? decoded->length : 1;
    }
    return width;
  };
  EXPECT_EQ(fit_end("WWiiii", 7, width_of), "W\u2026");
  EXPECT_EQ(fit_middle("WWiiii", 7, width_of), "W\u2026i");
}

// The fixed text takes 4 units before the name and 2 after it. Width 10 leaves 4 for the name,
// which is "Stu" and the ellipsis; width 6 leaves none, so the name goes without an ellipsis.
// Below 6 the whole sentence is cut at its end.
TEST(TextFit, OnlyThePartGivesWay) {
  const struct {
    const char* why;
    float width;
    std::string fitted;
  } cases[] = {
      {"all fits", 20, "as \u201CStudio PC\u201D!"},
      {"the name is cut, the quotes stay", 10, "as \u201CStu\u2026\u201D!"},
      {"no room for the name at all", 6, "as \u201C\u201D!"},
      {"not even the rest fits: the whole is cut", 5, "as \u201C\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_part_end("as \u201C", "Studio PC", "\u201D!", c.width, code_points), c.fitted) << c.why;
  }
}

}  // namespace
}  // namespace kesto::ui
