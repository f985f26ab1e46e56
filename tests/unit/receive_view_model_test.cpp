/*
 * Checks the functions that turn the receiver's state into what its window shows: texts, colours,
 * label sizes and layout heights. Inputs are plain values and expected results are written out, so
 * a change of wording, rounding or spacing fails here. Colours pass through hex() first, which
 * keeps failure messages readable. Two tests chain calls: a session line is built and then split
 * again, and stack_rows() computes the tops that visible_rows() searches.
 */
#include "ui/receive_view_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "app/update.h"

namespace kesto::ui {
namespace {

// Eight bytes hold the '#', two digits for each component and the terminating null. {52, 211, 153}
// gives "#34D399".
std::string hex(Rgb color) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", color.r, color.g, color.b);
  return text;
}

TEST(ListeningLine, ShowsAddressPortAndDeviceWhileListening) {
  const ListeningLine line = listening_line("0.0.0.0:5960", "192.168.1.20", "Studio");
  EXPECT_EQ(hex(line.dot), "#34D399");
  EXPECT_EQ(line.text,
            "Listening \u2014 192.168.1.20:5960  \u00B7  discoverable on this network as \u201CStudio\u201D");
}

TEST(ListeningLine, EmptyDeviceNameLeavesEmptyQuotes) {
  EXPECT_EQ(listening_line("0.0.0.0:5960", "?", "").text,
            "Listening \u2014 ?:5960  \u00B7  discoverable on this network as \u201C\u201D");
}

TEST(ListeningLine, NotListeningIsRed) {
  const ListeningLine line = listening_line(std::nullopt, "192.168.1.20", "Studio");
  EXPECT_EQ(hex(line.dot), "#F87171");
  EXPECT_EQ(line.text, "Not listening (port busy?)");
}

TEST(SessionLabel, ArrowThenTwoSpaces) {
  EXPECT_EQ(session_label("iPhone \u2014 3 file(s), 1.5 MB \u2014 via LAN"),
            "\u21C4  iPhone \u2014 3 file(s), 1.5 MB \u2014 via LAN");
}

// A name may itself contain the " — " that separates the parts, so the split has to count from the
// end. In "Ann — work — phone — 3 file(s), 1.5 MB — via LAN" the rest starts at the second
// separator from the right; splitting at the first would leave only "Ann".
TEST(SessionLine, SplitsTheSendersNameFromTheCounts) {
  struct Case {
    std::string device;
    std::string via;
  };
  for (const Case& c : {Case{"iPhone", "LAN"}, Case{"Ann \u2014 work \u2014 phone", "LAN"}, Case{"", "relay"},
                        Case{"\u6D4B\u8BD5\u624B\u673A", "LAN"}}) {
    const std::string line = session_line_text({c.device, c.via, 3, 1'500'000});
    const SessionLineParts parts = split_session_line(line);
    EXPECT_EQ(parts.device, c.device);
    EXPECT_EQ(parts.rest, " \u2014 3 file(s), 1.5 MB \u2014 via " + c.via);
  }
  // Without a separator the whole line is the device, and a single separator is not enough to
  // yield a rest.
  EXPECT_EQ(split_session_line("no dashes").device, "no dashes");
  EXPECT_EQ(split_session_line(" \u2014 one").rest, "");
}

TEST(FreeSpaceLabel, ThreeSpacesSizeAndFree) {
  EXPECT_EQ(free_space_label(std::uint64_t{1'500'000'000}), "   1.50 GB free");
  EXPECT_EQ(free_space_label(std::unexpected(std::string("no such volume"))), "   0 B free");
}

// texts, colors and sizes run in parallel: index i in each describes the same label.
struct RightLabelsCase {
  const char* why;
  TransferRow row;
  std::vector<std::string> texts;  // rightmost first
  std::vector<std::string> colors;
  std::vector<float> sizes;
};

TEST(RowRightLabels, DependOnTheState) {
  // The size comes last in every case, so it is the leftmost label, and the state decides what
  // stands to its right. KB values have no decimals, so 1500 bytes become "2 KB", while
  // 2'500'000.7 becomes "2.5 MB/s". An interrupted row still holds its old speed, which must not
  // be shown.
  const RightLabelsCase cases[] = {
      {"receiving shows the speed",
       {.name = "a.jpg",
        .size = 2'000'000,
        .received = 10,
        .speed = 2'500'000.7,
        .state = RowState::Receiving},
       {"2.5 MB/s", "2.0 MB"},
       {"#8A93A6", "#8A93A6"},
       {11.5f, 11.5f}},
      {"receiving when its session ended shows that it never will finish",
       {.name = "a.jpg",
        .size = 2'000'000,
        .received = 10,
        .speed = 2'500'000.7,
        .state = RowState::Receiving,
        .interrupted = true},
       {"interrupted", "2.0 MB"},
       {"#F87171", "#8A93A6"},
       {11.5f, 11.5f}},
      {"failed shows the error",
       {.name = "a.jpg", .error = "hash mismatch", .size = 999, .state = RowState::Failed},
       {"\u2716 hash mismatch", "999 B"},
       {"#F87171", "#8A93A6"},
       {12, 11.5f}},
      {"verified under its own name has no note",
       {.name = "photo.jpg", .saved = "photo.jpg", .size = 1500, .state = RowState::Verified},
       {"\u2714 verified", "2 KB"},
       {"#34D399", "#8A93A6"},
       {12, 11.5f}},
      {"verified under another name tells it, left of the tick",
       {.name = "photo.jpg", .saved = "photo (2).jpg", .size = 1500, .state = RowState::Verified},
       {"\u2714 verified", "as photo (2).jpg", "2 KB"},
       {"#34D399", "#8A93A6", "#8A93A6"},
       {12, 11, 11.5f}},
      {"verified without a saved name has no note",
       {.name = "photo.jpg", .size = 0, .state = RowState::Verified},
       {"\u2714 verified", "0 B"},
       {"#34D399", "#8A93A6"},
       {12, 11.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto labels = row_right_labels(c.row);
    // ASSERT, because with a differing count the loop would index past the end of the expected
    // vectors.
    ASSERT_EQ(labels.size(), c.texts.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_EQ(labels[i].text, c.texts[i]);
      EXPECT_EQ(hex(labels[i].color), c.colors[i]);
      EXPECT_EQ(labels[i].size, c.sizes[i]);
    }
  }
}

TEST(RowsLetGoLabel, CountsTheRowsNoLongerShown) {
  EXPECT_EQ(rows_let_go_label(1000), "\u2026 and 1000 more");
}

TEST(SavedFilePath, OnlyVerifiedRowsWithAPlainStoredNameInsideTheFolder) {
  const std::filesystem::path dest = std::filesystem::path("inbox") / "KESTO";
  struct Case {
    const char* why;
    TransferRow row;
    std::optional<std::filesystem::path> expected;
  };
  // The stored name must be one plain path component, which joining alone does not ensure: an
  // absolute right-hand side replaces dest, and ".." leads to another folder. The backslash is
  // refused on every platform, even where it is an ordinary character in file names.
  const Case cases[] = {
      {"verified: the stored name in the destination",
       {.name = "photo.jpg", .saved = "photo.jpg", .state = RowState::Verified},
       dest / "photo.jpg"},
      {"the stored name, not the announced one",
       {.name = "photo.jpg", .saved = "photo (2).jpg", .state = RowState::Verified},
       dest / "photo (2).jpg"},
      {"receiving: not stored yet", {.name = "a.jpg", .state = RowState::Receiving}, std::nullopt},
      {"failed: nothing was stored",
       {.name = "a.jpg", .error = "hash mismatch", .state = RowState::Failed},
       std::nullopt},
      {"verified without a stored name", {.name = "a.jpg", .state = RowState::Verified}, std::nullopt},
      {"a name that climbs out of the folder",
       {.name = "a.jpg", .saved = "../../etc/passwd", .state = RowState::Verified},
       std::nullopt},
      {"the folder above", {.name = "a.jpg", .saved = "..", .state = RowState::Verified}, std::nullopt},
      {"the folder itself", {.name = "a.jpg", .saved = ".", .state = RowState::Verified}, std::nullopt},
      {"an absolute path",
       {.name = "a.jpg", .saved = "/etc/passwd", .state = RowState::Verified},
       std::nullopt},
      {"a name in a subfolder",
       {.name = "a.jpg", .saved = "sub/a.jpg", .state = RowState::Verified},
       std::nullopt},
      {"a Windows folder part",
       {.name = "a.jpg", .saved = "..\\a.jpg", .state = RowState::Verified},
       std::nullopt},
      {"a control character",
       {.name = "a.jpg", .saved = "a\x01.jpg", .state = RowState::Verified},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(saved_file_path(dest, c.row), c.expected);
  }
}

TEST(CheckMark, TickInGreenCrossInRed) {
  EXPECT_EQ(check_mark(true).text, "\u2714");
  EXPECT_EQ(hex(check_mark(true).color), "#34D399");
  EXPECT_EQ(check_mark(false).text, "\u2716");
  EXPECT_EQ(hex(check_mark(false).color), "#F87171");
}

TEST(Progress, FractionIsCappedAndZeroForEmptyFiles) {
  struct Case {
    std::uint64_t received, size;
    float fraction;
  };
  // Size 0 gives 0 whatever was received, which avoids a division by zero. 150 of 100 is capped at
  // 1.
  constexpr Case cases[] = {{0, 0, 0},        {5, 0, 0},     {0, 100, 0},
                            {25, 100, 0.25f}, {100, 100, 1}, {150, 100, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + "/" + std::to_string(c.size));
    EXPECT_FLOAT_EQ(progress_fraction(c.received, c.size), c.fraction);
  }
}

TEST(Progress, TrackIsAtLeast96AndFillAtLeast5) {
  // Both widths have a lower bound: a track of 40 grows to 96, and a fill of 0 × 500 = 0 grows to
  // 5.
  EXPECT_EQ(progress_track_width(40), 96);
  EXPECT_EQ(progress_track_width(500), 500);
  EXPECT_EQ(progress_fill_width(0, 500), 5);  // the stub at 0 %
  EXPECT_EQ(progress_fill_width(0.5f, 500), 250);
  EXPECT_EQ(progress_fill_width(1, 500), 500);
}

TEST(ValidationLabel, AllGoodIsGreen) {
  const Label label = validation_label({.verified = 3, .failed = 0, .mismatched = {}});
  EXPECT_EQ(label.text, "\u2714 Batch validated \u2014 3 file(s), all hashes match.");
  EXPECT_EQ(hex(label.color), "#34D399");
  EXPECT_EQ(label.size, 13);
}

TEST(ValidationLabel, ProblemsAreRedAndNamed) {
  const Label label = validation_label({.verified = 1, .failed = 2, .mismatched = {"a", "b"}});
  EXPECT_EQ(label.text, "\u2716 Validation: 1 ok, 2 problem(s): a, b");
  EXPECT_EQ(hex(label.color), "#F87171");
  // The number of problems comes from failed, not from the length of mismatched: without names the
  // text still says 1 and ends after the colon and space.
  EXPECT_EQ(validation_label({.verified = 0, .failed = 1, .mismatched = {}}).text,
            "\u2716 Validation: 0 ok, 1 problem(s): ");
}

TEST(StatusColor, RedOnlyWhenTheFirstFiveBytesAreError) {
  struct Case {
    const char* status;
    const char* color;
  };
  // "Err" and "" end before the fifth byte, so the comparison must cope with a short status.
  constexpr Case cases[] = {
      {"Error: timeout", "#F87171"},
      {"Errors ahead", "#F87171"},    // only the first five bytes count
      {"error: timeout", "#8A93A6"},  // case-sensitive
      {"Err", "#8A93A6"},
      {"Signed in.", "#8A93A6"},
      {"", "#8A93A6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(hex(status_color(c.status)), c.color);
  }
}

TEST(InternetHeading, HostOfTheServiceInCapitals) {
  EXPECT_EQ(internet_heading("https://relay.tolvar.app"), "INTERNET MODE \u2014 RELAY.TOLVAR.APP");
  EXPECT_EQ(internet_heading("https://relay.tolvar.app:8443/base/"), "INTERNET MODE \u2014 RELAY.TOLVAR.APP");
}

TEST(ModeTab, CurrentTabIsLitOthersTransparent) {
  const TabLook current = mode_tab_look(Mode::Receive, Mode::Receive);
  EXPECT_EQ(hex(current.label), "#E8EAF0");
  // An unset fill means transparent; dereferencing it below would be undefined, hence the ASSERT.
  ASSERT_TRUE(current.fill);
  EXPECT_EQ(hex(*current.fill), "#161A22");
  const TabLook other = mode_tab_look(Mode::Receive, Mode::Internet);
  EXPECT_EQ(hex(other.label), "#8A93A6");
  EXPECT_FALSE(other.fill);
}

struct HeightsCase {
  const char* why;
  float available, below, log_content;
  float list, log;
};

TEST(TransferArea, ListKeeps140FreeAndGivesWayToTheOpenLog) {
  // With the log closed the list gets available − 140, but at least 120. An open log wants its
  // content height up to 120, and the room kept free becomes the larger of 140 and below + log:
  // 500 − (80 + 120) = 300. The list shrinks to 48 at the least, then the log gives way: 220 − 80
  // − 48 = 92. At 100 the log gets 0 rather than a negative height.
  const HeightsCase cases[] = {
      {"closed log: 140 kept free", 500, 30, 0, 360, 0},
      {"closed log: at least 120", 260, 30, 0, 120, 0},
      {"closed log: at least 120 even if it overflows", 100, 30, 0, 120, 0},
      {"open log fits in the 140", 500, 30, 100, 360, 100},
      {"open log's area is at most 120 high", 600, 30, 400, 450, 120},
      {"validation card and open log need more than 140", 500, 80, 120, 300, 120},
      {"the list gives up room down to one row", 260, 80, 120, 60, 120},
      {"then the log's area shrinks", 220, 80, 120, 48, 92},
      {"and nothing is left for it", 100, 80, 120, 48, 0},
  };
  for (const HeightsCase& c : cases) {
    SCOPED_TRACE(c.why);
    const ListAndLogHeights heights = list_and_log_heights(c.available, c.below, c.log_content);
    EXPECT_EQ(heights.list, c.list);
    EXPECT_EQ(heights.log, c.log);
    // Skipped when the smallest list and the part below cannot fit together, as in the last case,
    // where 48 + 80 already exceeds 100.
    if (c.log_content > 0 && c.available >= LIST_MIN_HEIGHT_BESIDE_LOG + c.below) {
      EXPECT_LE(heights.list + c.below + heights.log, c.available) << "the newest log line is in the window";
    }
  }
}

TEST(RowFrames, ReceivingRowsMakeRoomForTheBar) {
  EXPECT_EQ(row_frame_height(RowState::Verified, 16, 4), 36);
  EXPECT_EQ(row_frame_height(RowState::Failed, 16, 4), 36);
  EXPECT_EQ(row_frame_height(RowState::Receiving, 16, 4), 45);
}

TEST(RowFrames, OnlyFramesInTheBandAreVisible) {
  // Frames of 30 and 40 alternate, each followed by 6 points: tops 0, 36, 82, 118, ...
  std::vector<float> heights;
  for (int i = 0; i < 10'000; ++i) heights.push_back(i % 2 == 0 ? 30 : 40);
  const StackLayout stack = stack_rows(heights, 6);
  EXPECT_EQ(stack.tops[1], 36);
  EXPECT_EQ(stack.tops[2], 82);
  // The space after the last frame counts too, which makes 410'000. A float holds such whole
  // numbers exactly, so plain equality works.
  EXPECT_EQ(stack.total, 5000 * 36 + 5000 * 46);

  struct Case {
    float top, bottom;
    std::size_t first, last;
  };
  // last is exclusive. In the final case row 9999 starts at 410'000 − 46 = 409'954 and is 40 high,
  // so a band from 409'990 begins inside it.
  constexpr Case cases[] = {
      {0, 100, 0, 3},  // frames at 0, 36 and 82
      {40, 82, 1, 2},  // a frame starting exactly at the bottom is not in view
      {35, 36, 0, 1},  // the space below frame 0 belongs to it
      {410'000 - 10, 410'000, 9999, 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.top) + ".." + std::to_string(c.bottom));
    const VisibleRows rows = visible_rows(stack, c.top, c.bottom);
    EXPECT_EQ(rows.first, c.first);
    EXPECT_EQ(rows.last, c.last);
  }
  // Without rows the range must be empty, or its user would index rows that do not exist.
  EXPECT_EQ(visible_rows(stack_rows({}, 6), 0, 100).last, 0u);
}

TEST(Logo, SizesFollowTheMark) {
  // Each measure is a fixed share of the size: 0.42 for the ring radius, 0.11 for its width, 0.399
  // for the dot offset and 0.09 for the dot radius. 26 × 0.42 = 10.92. Such products are inexact
  // in binary, hence EXPECT_FLOAT_EQ.
  const LogoGeometry top_bar = logo_geometry(26);
  EXPECT_FLOAT_EQ(top_bar.ring_radius, 10.92f);
  EXPECT_FLOAT_EQ(top_bar.ring_width, 2.86f);
  EXPECT_FLOAT_EQ(top_bar.dot_offset, 10.374f);
  EXPECT_FLOAT_EQ(top_bar.dot_radius, 2.34f);
  const LogoGeometry placeholder = logo_geometry(40);
  EXPECT_FLOAT_EQ(placeholder.ring_radius, 16.8f);
  EXPECT_FLOAT_EQ(placeholder.ring_width, 4.4f);
  EXPECT_FLOAT_EQ(placeholder.dot_offset, 15.96f);
  EXPECT_FLOAT_EQ(placeholder.dot_radius, 3.6f);
}

}  // namespace
}  // namespace kesto::ui
