#include "common/text_controls.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kesto {
namespace {

using namespace std::string_view_literals;

// A text capped at N characters: escaped first, so that what is counted is
// what is shown, then cut between characters, never inside one.
TEST(OneLineCapped, EscapesThenCutsBetweenCharactersWithAnEllipsis) {
  const std::string x64(64, 'x');
  struct Case {
    std::string text;
    std::size_t max;
    std::string shown;
  };
  const Case cases[] = {
      {"", 64, ""},
      {"Ann's iPhone", 64, "Ann's iPhone"},
      {x64, 64, x64},  // exactly the cap: nothing cut, no ellipsis
      {x64 + "y", 64, x64 + "\u2026"},
      {std::string(60'000, 'z'), 3, "zzz\u2026"},
      // Markup is text here: whoever reads markup escapes it.
      {"<a href=\"x\">y</a> & <img>", 64, "<a href=\"x\">y</a> & <img>"},
      // Line breaks and separators are escaped, then counted as shown.
      {"a\nb\r\tc", 64, "a\\nb\\r\\tc"},
      {"a\nbc", 3, "a\\n\u2026"},
      {"L1\u2028L2\u2029L3\u0085", 64, "L1\\u{2028}L2\\u{2029}L3\\u{85}"},
      {"evil\u202Egpj.exe\u2066\u200F\uFEFF", 64, "evil\\u{202e}gpj.exe\\u{2066}\\u{200f}\\u{feff}"},
      {"\x1b]0;title\x07", 64, "\\u{1b}]0;title\\u{7}"},
      {std::string("nul\0end"sv), 64, "nul\\0end"},
      // Characters of two, three and four bytes are counted once each and never split.
      {"\u00e9t\u00e9", 2, "\u00e9t\u2026"},
      {"\u65e5\u672c\u8a9e", 2, "\u65e5\u672c\u2026"},
      {"\U0001F600\U0001F601\U0001F602", 2, "\U0001F600\U0001F601\u2026"},
      {"\U0001F600\U0001F601", 2, "\U0001F600\U0001F601"},
      // Invalid UTF-8 shows as U+FFFD, one per byte.
      {"a\xFF\xC3", 64, "a\uFFFD\uFFFD"},
      {"\xFF\xFF\xFF", 2, "\uFFFD\uFFFD\u2026"},
      {"abc", 0, "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escape_unprintable(c.text).substr(0, 80) + " capped at " + std::to_string(c.max));
    EXPECT_EQ(one_line_capped(c.text, c.max), c.shown);
  }
}

}  // namespace
}  // namespace kesto
