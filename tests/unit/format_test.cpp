/*
 * Checks the exact texts produced for byte counts and speeds, and the glyph chosen for each file
 * kind, by comparing inputs with expected strings.
 */
#include "ui/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kesto {
namespace {

TEST(FormatSize, Table) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {2500, "2 KB"},        // exact ties go to even
      {999'999, "1000 KB"},  // not carried into the next unit
      {1'000'000, "1.0 MB"},
      {999'999'999, "1000.0 MB"},
      {1'500'000'000, "1.50 GB"},
      {UINT64_MAX, "18446744073.71 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

// Converting NaN, a negative or a huge double straight to an unsigned integer is undefined, so
// these rows pin the results: zero, or the UINT64_MAX text.
TEST(FormatSpeed, Table) {
  struct Case {
    double speed;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0 B/s"},
      {2'500'000.7, "2.5 MB/s"},
      {-3.0, "0 B/s"},
      {std::nan(""), "0 B/s"},
      {999.99, "999 B/s"},  // truncated, not rounded
      {1e30, "18446744073.71 GB/s"},
      {std::numeric_limits<double>::infinity(), "18446744073.71 GB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_speed(c.speed), c.text) << c.speed;
}

TEST(KindIcon, ExactKindsOnly) {
  EXPECT_EQ(kind_icon("photo"), "\U0001F5BC");
  EXPECT_EQ(kind_icon("video"), "\U0001F3AC");
  EXPECT_EQ(kind_icon("music"), "\U0001F3B5");
  EXPECT_EQ(kind_icon("document"), "\U0001F4C4");
  EXPECT_EQ(kind_icon("screenshot"), "\U0001F4F1");
  // Case and trailing spaces count; unmatched kinds share one fallback glyph.
  for (const char* other : {"other", "Photo", "photo ", ""})
    EXPECT_EQ(kind_icon(other), "\U0001F4E6") << other;
}

}  // namespace
}  // namespace kesto
