// The texts, colours and sizes the views show, as pure functions of the
// state: the drawing code only lays these out, and tests check them without
// a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/receiver_app.h"
#include "common/result.h"
#include "ui/palette.h"

namespace kesto::ui {

// A piece of text with its size in points and its colour.
struct Label {
  std::string text;
  float size = 0;
  Rgb color{};
};

// The listening card's first row: the dot's colour and the line beside it.
struct ListeningLine {
  Rgb dot{};
  std::string text;
};
ListeningLine listening_line(const std::optional<std::string>& listen_addr, const std::string& local_ip,
                             const std::string& device_name);

// "⇄  {line}" under the listening row.
std::string session_label(const std::string& line);

// A session line cut in two: the sender's name and the rest
// (" — {files} file(s), {size} — via {via}"), so that a long name can give
// way while the counts stay. A line not of that form is all name.
struct SessionLineParts {
  std::string_view device;
  std::string_view rest;
};
SessionLineParts split_session_line(std::string_view line);

// "   {free} free"; a failed query counts as 0 bytes.
std::string free_space_label(const Result<std::uint64_t>& free_bytes);

// The right-hand texts of a transfer row, rightmost first.
std::vector<Label> row_right_labels(const TransferRow& row);

// Under the oldest row kept, when older rows of the session were let go:
// "… and {count} more".
std::string rows_let_go_label(std::uint64_t count);

// The stored file a verified row stands for, dest / saved, which the user can
// ask to see in its folder. Nothing for any other row, and nothing when the
// stored name is not one plain, harmless file name: the path never leaves `dest`.
std::optional<std::filesystem::path> saved_file_path(const std::filesystem::path& dest,
                                                     const TransferRow& row);

// The progress bar of a receiving row.
float progress_fraction(std::uint64_t received, std::uint64_t size);
inline constexpr float PROGRESS_HEIGHT = 5;
inline constexpr float PROGRESS_MIN_WIDTH = 96;
float progress_track_width(float available_width);
float progress_fill_width(float fraction, float track_width);

// The mark before a check of the checklist card: "✔" or "✖".
Label check_mark(bool passed);

// The batch validation card's one label.
Label validation_label(const ValidationSummary& summary);

// The internet card's heading: "INTERNET MODE — " and the default service's
// host name in capitals.
std::string internet_heading(const std::string& service_url);

// The colour of the internet view's status line.
Rgb status_color(const std::string& status);

// A mode tab's label colour and fill (none: transparent).
struct TabLook {
  Rgb label{};
  std::optional<Rgb> fill;
};
TabLook mode_tab_look(Mode current, Mode value);

// Heights, in points, of the transfer list's scrolling area and of the open
// log's area. `available`: the height left under the "TRANSFERS" heading;
// `below`: what goes under the list besides the log's area (gaps, the
// validation card, the log's header); `log_content`: the height of all log
// lines while the log is open, else 0. The list keeps 140 points free under
// it and is at least 120 high; when the open log needs more room than that,
// the list gives it up, down to one row, and then the log's area shrinks: it
// stays scrolled to its newest line, which is always in the window.
inline constexpr float LOG_MAX_HEIGHT = 120;
inline constexpr float LIST_MIN_HEIGHT_BESIDE_LOG = 48;
struct ListAndLogHeights {
  float list = 0;
  float log = 0;
};
ListAndLogHeights list_and_log_heights(float available, float below, float log_content);

// Height of one transfer row's frame (inner margins included, the space below it not).
inline constexpr float ROW_MARGIN_X = 14;
inline constexpr float ROW_MARGIN_Y = 10;
inline constexpr float ROW_SPACE_BELOW = 6;
float row_frame_height(RowState state, float line_height, float item_spacing);

// Frames stacked top to bottom, each followed by its space below: where each
// one starts and how tall the whole stack is.
struct StackLayout {
  std::vector<float> tops;
  float total = 0;
};
StackLayout stack_rows(const std::vector<float>& heights, float space_below);

// The frames that overlap the visible band [top, bottom): first index and one
// past the last. Only these are drawn, so long lists stay cheap.
struct VisibleRows {
  std::size_t first = 0;
  std::size_t last = 0;
};
VisibleRows visible_rows(const StackLayout& stack, float top, float bottom);

// The logo mark (ring and dot) drawn in a size × size square.
struct LogoGeometry {
  float ring_radius = 0;
  float ring_width = 0;
  float dot_offset = 0;  // right of and above the centre, on both axes
  float dot_radius = 0;
};
LogoGeometry logo_geometry(float size);

}  // namespace kesto::ui
