#include <gtest/gtest.h>

#include "file_kind.h"

namespace kesto::send {
namespace {

TEST(GuessFileKind, GoesByTheExtensionInAnyLetterCase) {
  struct Case {
    std::string_view name;
    std::string_view kind;
  };
  constexpr Case cases[] = {
      {"IMG_0001.HEIC", "photo"},
      {"a.jpeg", "photo"},
      {"scan.Dng", "photo"},
      {"clip.mov", "video"},
      {"clip.3gp", "video"},
      {"song.OPUS", "music"},
      {"song.aiff", "music"},
      {"report.pdf", "document"},
      {"deck.key", "document"},
      {"notes.md", "document"},
      {"book.epub", "document"},
      {"archive.zip", "other"},
      {"archive.tar.gz", "other"},
      {"photo.jpg.zip", "other"},  // only the last extension counts
      {"jpg", "other"},            // no dot, no extension
      {".png", "other"},           // a leading dot marks a hidden file, not an extension
      {"a.", "other"},
      {"", "other"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(guess_file_kind(name), kind) << name;
}

}  // namespace
}  // namespace kesto::send
