/*
 * Checks the lines a sending run prints, first as plain strings from the formatting functions and
 * then as the output of a ConsoleReport. The last test drives the report through one file's calls
 * in the order of a real batch, writing to a temporary file that is then read back whole.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "console_report.h"

namespace kesto::send {
namespace {

// Units are decimal: 1'500'000 bytes print as 1.5 MB.
const OutgoingFile PHOTO{"/photos/IMG.jpg", "IMG.jpg", "photo", 1'500'000};

TEST(ReportLines, SayWhatHappenedToEachFileAndTheBatch) {
  EXPECT_EQ(result_line(PHOTO, {true, "", ""}), "\u2714 IMG.jpg 1.5 MB saved");
  EXPECT_EQ(result_line(PHOTO, {false, "hash_mismatch", ""}), "\u2716 IMG.jpg: hash_mismatch");
  EXPECT_EQ(summary_line({3, 0, {}}), "Batch check: 3 verified, 0 failed");
  EXPECT_EQ(summary_line({1, 2, {"a.jpg", "b.jpg"}}), "Batch check: 1 verified, 2 failed (a.jpg, b.jpg)");
  EXPECT_EQ(totals_line({2, 1, std::nullopt}), "2 verified, 1 failed");
}

TEST(ReportLines, ProgressCutsLongNamesAtACharacterBoundary) {
  // The index counts from zero, so index 1 of 5 prints as [2/5].
  EXPECT_EQ(progress_line(PHOTO, 1, 5, 450'000, 31'000'000.0), "[2/5] IMG.jpg  450 KB of 1.5 MB  31.0 MB/s");
  OutgoingFile long_name = PHOTO;
  // 39 ASCII bytes, then a two-byte letter that would straddle the 40-byte cut.
  long_name.name = std::string(39, 'a') + "\u00e9" + "tail.jpg";
  EXPECT_EQ(progress_line(long_name, 0, 1, 0, 0.0),
            "[1/1] " + std::string(39, 'a') + "\u2026  0 B of 1.5 MB  0 B/s");
}

TEST(ConsoleReport, WritesOneLinePerFileAndNoProgressWhenNotOnATerminal) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    // The null second argument leaves the report without a place for progress, so the welcome,
    // start and progress calls add nothing to the output.
    ConsoleReport report(out, nullptr);
    report.welcomed("desk");
    report.file_started(PHOTO, 0, 1);
    report.content_sent(PHOTO, PHOTO.size);
    report.file_finished(PHOTO, {true, "", ""});
    report.summary_checked({1, 0, {}});
    report.clear_progress();
  }
  // The position is at the end after writing, and C requires a repositioning between writing to a
  // stream and reading from it.
  std::rewind(out);
  std::string written;
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) written += static_cast<char>(c);
  std::fclose(out);
  EXPECT_EQ(written, "\u2714 IMG.jpg 1.5 MB saved\nBatch check: 1 verified, 0 failed\n");
}

}  // namespace
}  // namespace kesto::send
