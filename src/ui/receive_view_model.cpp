/*
 * Turns receiver state into the labels, colours and sizes of the Receive view, keeping nothing
 * between calls. The row layout builds up in steps: row_frame_height gives one row's height,
 * stack_rows turns a list of heights into start positions, and visible_rows searches those
 * positions for the rows to draw. In the same way progress_fill_width scales a fraction to a track
 * width.
 */
#include "ui/receive_view_model.h"

#include <algorithm>
#include <string_view>

#include "lan/lan_listener.h"
#include "platform/fs.h"
#include "transfer/file_names.h"
#include "ui/format.h"

namespace kesto::ui {

ListeningLine listening_line(const std::optional<std::string>& listen_addr, const std::string& local_ip,
                             const std::string& device_name) {
  // The address only tells whether the app listens; the text is built from local_ip and
  // LISTEN_PORT.
  if (!listen_addr) return {COLOR_ERROR, "Not listening (port busy?)"};
  return {COLOR_OK, "Listening \u2014 " + local_ip + ":" + std::to_string(LISTEN_PORT) +
                        "  \u00B7  discoverable on this network as \u201C" + device_name + "\u201D"};
}

std::string session_label(const std::string& line) {
  return "\u21C4  " + line;
}

SessionLineParts split_session_line(std::string_view line) {
  // The sender's name may hold dashes too: the last two are the line's own.
  constexpr std::string_view DASH = " \u2014 ";
  const std::size_t via = line.rfind(DASH);
  // With a dash at 0 there is no room for a second one, and via - 1 would wrap round and search
  // the whole line again. Both returned parts are views into the caller's text, which must outlive
  // them.
  if (via == std::string_view::npos || via == 0) return {line, {}};
  const std::size_t counts = line.rfind(DASH, via - 1);
  if (counts == std::string_view::npos) return {line, {}};
  return {line.substr(0, counts), line.substr(counts)};
}

std::string free_space_label(const Result<std::uint64_t>& free_bytes) {
  return "   " + format_size(free_bytes.value_or(0)) + " free";
}

std::vector<Label> row_right_labels(const TransferRow& row) {
  std::vector<Label> labels;
  switch (row.state) {
    case RowState::Failed:
      labels.push_back({"\u2716 " + row.error, 12, COLOR_ERROR});
      break;
    case RowState::Receiving:
      // A row whose session ended will never finish: its last speed would mislead.
      if (row.interrupted)
        labels.push_back({"interrupted", 11.5f, COLOR_ERROR});
      else
        labels.push_back({format_speed(row.speed), 11.5f, COLOR_MUTED});
      break;
    case RowState::Verified:
      labels.push_back({"\u2714 verified", 12, COLOR_OK});
      if (!row.saved.empty() && row.saved != row.name) labels.push_back({"as " + row.saved, 11, COLOR_MUTED});
      break;
  }
  // Added last, so the size stands leftmost, whatever the state.
  labels.push_back({format_size(row.size), 11.5f, COLOR_MUTED});
  return labels;
}

std::string rows_let_go_label(std::uint64_t count) {
  return "\u2026 and " + std::to_string(count) + " more";
}

std::optional<std::filesystem::path> saved_file_path(const std::filesystem::path& dest,
                                                     const TransferRow& row) {
  // This and the name check must come before the join: operator/ drops dest when its right side is
  // an absolute path.
  if (row.state != RowState::Verified || row.saved.empty()) return std::nullopt;
  // A name the session stored is already harmless: it comes back unchanged. A harmless name is
  // one plain file name, never "." or "..", so joined to the folder it stays inside it.
  if (sanitize_file_name(row.saved) != row.saved) return std::nullopt;
  return dest / platform::path_from_text(row.saved);
}

float progress_fraction(std::uint64_t received, std::uint64_t size) {
  // An empty file would divide by zero. Above that, 3 of 4 bytes give 0.75 and 5 of 4 are capped
  // at 1.
  if (size == 0) return 0;
  return static_cast<float>(std::min(static_cast<double>(received) / static_cast<double>(size), 1.0));
}

float progress_track_width(float available_width) {
  return std::max(available_width, PROGRESS_MIN_WIDTH);
}

// The fill never gets narrower than the bar is high, so a stub shows at 0 %.
float progress_fill_width(float fraction, float track_width) {
  // On a 96 point track, 0.5 gives 48, while 0.02 would give 1.92 and is raised to 5.
  return std::max(fraction * track_width, PROGRESS_HEIGHT);
}

Label check_mark(bool passed) {
  if (passed) return {"\u2714", 13, COLOR_OK};
  return {"\u2716", 13, COLOR_ERROR};
}

Label validation_label(const ValidationSummary& summary) {
  if (summary.failed == 0) {
    return {
        "\u2714 Batch validated \u2014 " + std::to_string(summary.verified) + " file(s), all hashes match.",
        13, COLOR_OK};
  }
  std::string names;
  for (const std::string& name : summary.mismatched) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return {"\u2716 Validation: " + std::to_string(summary.verified) + " ok, " +
              std::to_string(summary.failed) + " problem(s): " + names,
          13, COLOR_ERROR};
}

std::string internet_heading(const std::string& service_url) {
  std::string_view host = service_url;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  // Without a port, path, query or fragment the search gives npos, and substr keeps the whole
  // rest.
  host = host.substr(0, host.find_first_of("/:?#"));
  std::string heading = "INTERNET MODE \u2014 ";
  // Only ASCII letters change, so the bytes of a UTF-8 character pass through intact.
  for (char c : host) heading += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return heading;
}

Rgb status_color(const std::string& status) {
  return status.starts_with("Error") ? COLOR_ERROR : COLOR_MUTED;
}

TabLook mode_tab_look(Mode current, Mode value) {
  if (current == value) return {COLOR_TEXT, COLOR_CARD};
  return {COLOR_MUTED, std::nullopt};
}

ListAndLogHeights list_and_log_heights(float available, float below, float log_content) {
  constexpr float KEPT_FREE = 140;
  constexpr float LIST_MIN_HEIGHT = 120;
  const bool log_open = log_content > 0;
  float log = std::min(log_content, LOG_MAX_HEIGHT);
  const float list = available - std::max(KEPT_FREE, below + log);
  // With the log closed the list keeps its 120 points even if less is available. With below 60 and
  // a full log of 120, 300 available leaves the list exactly 120, and 250 leaves it 70, which the
  // next line accepts.
  if (!log_open || list >= LIST_MIN_HEIGHT) return {std::max(list, LIST_MIN_HEIGHT), log};
  if (list >= LIST_MIN_HEIGHT_BESIDE_LOG) return {list, log};
  // At 200 available and 60 below, the list takes 48 and the log the remaining 92. The lower bound
  // of 0 keeps the log from going negative in a still smaller window.
  log = std::clamp(available - LIST_MIN_HEIGHT_BESIDE_LOG - below, 0.0f, log);
  return {LIST_MIN_HEIGHT_BESIDE_LOG, log};
}

float row_frame_height(RowState state, float line_height, float item_spacing) {
  float content = line_height;
  if (state == RowState::Receiving) content += item_spacing + PROGRESS_HEIGHT;
  return ROW_MARGIN_Y + content + ROW_MARGIN_Y;
}

StackLayout stack_rows(const std::vector<float>& heights, float space_below) {
  StackLayout stack;
  stack.tops.reserve(heights.size());
  for (float height : heights) {
    // The top is stored before the total grows: heights 36 and 45 with 6 below give tops 0 and 42
    // and a total of 93.
    stack.tops.push_back(stack.total);
    stack.total += height + space_below;
  }
  return stack;
}

VisibleRows visible_rows(const StackLayout& stack, float top, float bottom) {
  const auto& tops = stack.tops;
  // A frame overlaps the band when it starts before its bottom and the next
  // one starts after its top.
  auto first = std::upper_bound(tops.begin(), tops.end(), top);
  // upper_bound finds the first frame starting after top, so the one before it may still reach
  // into the band. With tops 0 and 42, a band from 40 to 50 steps back to row 0 and yields 0 to 2.
  // Without rows both ends are 0.
  if (first != tops.begin()) --first;
  auto last = std::lower_bound(first, tops.end(), bottom);
  return {static_cast<std::size_t>(first - tops.begin()), static_cast<std::size_t>(last - tops.begin())};
}

LogoGeometry logo_geometry(float size) {
  // The dot reaches 0.399 + 0.09 = 0.489 of the size from the centre on each axis, just inside the
  // square's half.
  return {0.42f * size, 0.11f * size, 0.399f * size, 0.09f * size};
}

}  // namespace kesto::ui
