#include "ui/receive_view.h"

#include <imgui.h>
#include <misc/cpp/imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "app/events.h"
#include "platform/desktop.h"
#include "platform/folder_picker.h"
#include "platform/fs.h"
#include "ui/doctor_card.h"
#include "ui/fonts.h"
#include "ui/format.h"
#include "ui/layout.h"
#include "ui/receive_view_model.h"
#include "ui/theme.h"

namespace kesto::ui {

namespace {

constexpr float DOT_AREA = 14;
constexpr float DOT_RADIUS = 5;
constexpr float ROW_ROUNDING = 8;
constexpr float ICON_SIZE = 16;
constexpr float NAME_SIZE = 13.5f;
// Half the bar's height, rounded up.
constexpr float PROGRESS_ROUNDING = 3;

float frame_height() {
  return ImGui::GetFrameHeight();
}

// The listening line gives way in the device name, so that its closing quote
// stays; the session line in the sender's name, so that its counts stay.
std::string fitted_listening_text(const ListeningLine& line, const std::string& device, float width) {
  if (device.empty() || !line.text.ends_with(device + "\u201D"))
    return fit_end(line.text, width, width_at(13));
  const std::string_view before(line.text.data(), line.text.size() - device.size() - std::strlen("\u201D"));
  return fit_part_end(before, device, "\u201D", width, width_at(13));
}

std::string fitted_session_text(const std::string& session_line, float width) {
  const SessionLineParts parts = split_session_line(session_line);
  return fit_part_end(session_label(""), parts.device, parts.rest, width, width_at(13));
}

void listening_card(const ReceiverApp& app) {
  const std::string device = app.shared->snapshot().device_name;
  const ListeningLine line = listening_line(app.listen_addr, app.local_ip, device);
  Frame card(card_frame());
  {
    Row row(std::max(pt(DOT_AREA), line_height(13)));
    row.next(pt(DOT_AREA));
    const ImVec2 corner = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(pt(DOT_AREA), pt(DOT_AREA)));
    ImGui::GetWindowDrawList()->AddCircleFilled(
        ImVec2(corner.x + pt(DOT_AREA) / 2, corner.y + pt(DOT_AREA) / 2), pt(DOT_RADIUS), to_u32(line.dot));
    row.next(line_height(13));
    const float width = content_right() - ImGui::GetCursorScreenPos().x;
    shortened_text(fitted_listening_text(line, device, width), line.text, 13, COLOR_TEXT);
  }
  if (app.session_line) {
    gap(4);
    const std::string label = session_label(*app.session_line);
    shortened_text(fitted_session_text(*app.session_line, available_width()), label, 13, COLOR_ACCENT);
  }
}

// A request to the desktop that failed goes to the log, as one line.
void log_failure(const ReceiverApp& app, const Result<void>& outcome) {
  if (!outcome) EventSink(app.server_tx, app.ui_ctx).log(outcome.error());
}

// Under the listening card: the link that opens the checklist card.
DoctorCard g_doctor_card;  // window thread only
constexpr float DOCTOR_LINK_SIZE = 12.5f;
// What the card's check lines leave free under them: the card's own heading
// and button, the destination card, the shortest transfer list and the log's header.
constexpr float DOCTOR_CARD_KEEPS_FREE = 380;

void doctor_link(const ReceiverApp& app) {
  constexpr const char* LINK = "Why can\u2019t my phone see this computer?";
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x + pt(4), ImGui::GetCursorScreenPos().y));
  if (link_text(LINK, LINK, DOCTOR_LINK_SIZE, COLOR_ACCENT)) g_doctor_card.show(app.ui_ctx);
}

void change_destination(ReceiverApp& app, const std::filesystem::path& current) {
  std::optional<std::filesystem::path> start;
  if (!current.empty()) start = current;
  const auto picked = platform::pick_folder(start);
  if (!picked) return;
  app.shared->set_dest(*picked);
  save_settings(app);
}

void destination_card(ReceiverApp& app) {
  std::filesystem::path dest;
  Result<std::uint64_t> free_bytes = 0;
  std::string device;
  app.shared->with_lock([&](const SettingsSnapshot& current) {
    free_bytes = platform::free_space_bytes(current.dest);
    dest = current.dest;
    device = current.device_name;
  });
  Frame card(card_frame());
  text("DESTINATION", 11, COLOR_MUTED);
  gap(4);
  {
    // The path gives way, in its middle, to the free space and the button.
    const std::string path = platform::path_to_text(dest);
    const std::string free = free_space_label(free_bytes);
    const char* CHANGE = "Change\u2026";
    const char* OPEN = "Open folder";
    const ImGuiStyle& style = ImGui::GetStyle();
    const float buttons_width =
        ImGui::CalcTextSize(CHANGE).x + ImGui::CalcTextSize(OPEN).x + 4 * style.FramePadding.x;
    const float path_width =
        available_width() - text_size(free, 12).x - buttons_width - 3 * style.ItemSpacing.x;
    Row row(frame_height());
    row.next(line_height(14));
    shortened_text(fit_middle(path, path_width, width_at(14)), path, 14, COLOR_TEXT);
    row.next(line_height(12));
    text(free, 12, COLOR_MUTED);
    row.next(frame_height());
    if (ImGui::Button(CHANGE)) change_destination(app, dest);
    row.next(frame_height());
    if (ImGui::Button(OPEN)) log_failure(app, platform::open_folder(dest));
    // A folder not made yet has nothing to open: the button says why.
    if (ImGui::IsItemHovered()) {
      if (const auto exists = platform::expect_folder(dest); !exists) tooltip(exists.error());
    }
  }
  gap(6);
  {
    Row row(frame_height());
    row.next(line_height(12));
    text("Device name", 12, COLOR_MUTED);
    row.next(frame_height());
    want_glyphs(device, DEFAULT_FONT_SIZE);
    ImGui::SetNextItemWidth(pt(220));
    if (ImGui::InputText("##device_name", &device)) {
      app.shared->set_device_name(device);
      save_settings(app);
    }
  }
}

void waiting_placeholder() {
  const float left = ImGui::GetCursorScreenPos().x;
  const float width = available_width();
  auto centre = [&](float item_width) {
    ImGui::SetCursorScreenPos(ImVec2(left + (width - item_width) / 2, ImGui::GetCursorScreenPos().y));
  };
  centre(pt(40));
  draw_logo(40);
  gap(8);
  constexpr const char* FIRST = "Waiting for your iPhone.";
  constexpr const char* SECOND = "Open KESTO on iOS \u2014 this computer appears automatically.";
  centre(text_size(FIRST, 14).x);
  text(FIRST, 14, COLOR_MUTED);
  centre(text_size(SECOND, 12).x);
  text(SECOND, 12, COLOR_MUTED);
}

float row_line_height() {
  return std::max(line_height(ICON_SIZE), line_height(NAME_SIZE));
}

void progress_bar(const TransferRow& row) {
  const float width = progress_track_width(available_width() / content_scale()) * content_scale();
  const float height = pt(PROGRESS_HEIGHT);
  const float fill =
      pt(progress_fill_width(progress_fraction(row.received, row.size), width / content_scale()));
  const ImVec2 corner = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, height));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float rounding = pt(PROGRESS_ROUNDING);
  draw->AddRectFilled(corner, ImVec2(corner.x + width, corner.y + height), to_u32(COLOR_WELL), rounding);
  draw->AddRectFilled(corner, ImVec2(corner.x + fill, corner.y + height), to_u32(COLOR_ACCENT), rounding);
}

// The right-hand group of a row, shortened when it would take more than its
// share: a long "as {saved}" note loses its middle (its end tells the number
// and the extension), a long error its end.
struct RightGroup {
  std::vector<Label> labels;  // rightmost first
  std::vector<std::string> full;
  std::vector<float> widths;
  float width = 0;
};

RightGroup right_group(const TransferRow& row, float max_width) {
  RightGroup group;
  group.labels = row_right_labels(row);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  for (const Label& label : group.labels) {
    group.full.push_back(label.text);
    group.widths.push_back(text_size(label.text, label.size).x);
  }
  auto total = [&] {
    float width = spacing * static_cast<float>(group.widths.size() - 1);
    for (float w : group.widths) width += w;
    return width;
  };
  if (total() > max_width) {
    const auto widest = std::max_element(group.widths.begin(), group.widths.end()) - group.widths.begin();
    Label& label = group.labels[static_cast<std::size_t>(widest)];
    const float room = std::max(0.0f, group.widths[static_cast<std::size_t>(widest)] - (total() - max_width));
    const bool keep_end = row.state == RowState::Verified;
    label.text = keep_end ? fit_middle(label.text, room, width_at(label.size))
                          : fit_end(label.text, room, width_at(label.size));
    group.widths[static_cast<std::size_t>(widest)] = text_size(label.text, label.size).x;
  }
  group.width = total();
  return group;
}

void transfer_row(const ReceiverApp& app, const std::filesystem::path& dest, const TransferRow& row) {
  // The right-hand group may take most of the row; the name gets the rest.
  constexpr float GROUP_SHARE = 0.6f;
  {
    Row line(row_line_height());
    line.next(line_height(ICON_SIZE));
    text(kind_icon(row.kind), ICON_SIZE, COLOR_TEXT);
    line.next(line_height(NAME_SIZE));
    const float name_left = ImGui::GetCursorScreenPos().x;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float right = content_right();
    const RightGroup group = right_group(row, (right - name_left) * GROUP_SHARE);
    const float name_width = right - name_left - group.width - spacing;
    const std::string shown = fit_middle(row.name, name_width, width_at(NAME_SIZE));
    // A verified file can be shown in its folder.
    if (const auto file = saved_file_path(dest, row)) {
      if (link_text(shown, row.name, NAME_SIZE, COLOR_TEXT))
        log_failure(app, platform::show_file_in_folder(*file));
    } else {
      shortened_text(shown, row.name, NAME_SIZE, COLOR_TEXT);
    }
    // Right to left from the right edge.
    float x = right;
    for (std::size_t i = 0; i < group.labels.size(); ++i) {
      const Label& label = group.labels[i];
      x -= group.widths[i];
      line.at(x, line_height(label.size));
      shortened_text(label.text, group.full[i], label.size, label.color);
      x -= spacing;
    }
  }
  if (row.state == RowState::Receiving) progress_bar(row);
}

// A new session's rows start at the top of the list, where the newest row is.
void scroll_to_top_on_new_session(std::uint64_t sessions_started) {
  ImGuiStorage& storage = *ImGui::GetStateStorage();
  const ImGuiID shown = ImGui::GetID("##session_shown");
  const int session = static_cast<int>(sessions_started);
  if (storage.GetInt(shown, 0) != session) {
    storage.SetInt(shown, session);
    ImGui::SetScrollY(0);
  }
}

constexpr float ROWS_LET_GO_SIZE = 12;

// Rows newest first; only the frames in view are drawn.
void transfer_list(const ReceiverApp& app) {
  if (app.transfers.empty()) {
    gap(24);
    waiting_placeholder();
    return;
  }
  scroll_to_top_on_new_session(app.sessions_started);
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float line = row_line_height();
  const auto newest_first = [&](std::size_t i) -> const TransferRow& {
    return app.transfers[app.transfers.size() - 1 - i];
  };
  std::vector<float> heights(app.transfers.size());
  for (std::size_t i = 0; i < heights.size(); ++i) {
    // Whole pixels, as the frames themselves are drawn.
    heights[i] = std::round(
        pt(row_frame_height(newest_first(i).state, line / content_scale(), spacing / content_scale())));
  }
  const StackLayout stack = stack_rows(heights, pt(ROW_SPACE_BELOW));
  const float scroll = ImGui::GetScrollY();
  const VisibleRows visible = visible_rows(stack, scroll, scroll + ImGui::GetWindowHeight());

  const std::filesystem::path dest = app.shared->snapshot().dest;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  for (std::size_t i = visible.first; i < visible.last; ++i) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + stack.tops[i]));
    Frame frame(COLOR_CARD, ROW_ROUNDING, ImVec2(ROW_MARGIN_X, ROW_MARGIN_Y));
    transfer_row(app, dest, newest_first(i));
  }
  // The whole stack's height, so that the scroll range covers every row.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(0, stack.total - pt(ROW_SPACE_BELOW)));
  if (app.rows_let_go.count > 0)
    text(rows_let_go_label(app.rows_let_go.count), ROWS_LET_GO_SIZE, COLOR_MUTED);
}

// The validation card wraps its text inside the card; a long list of names
// is cut after a few lines, and the whole of it shows on hover.
constexpr float VALIDATION_SIZE = 13;
constexpr float VALIDATION_MAX_LINES = 3;

float wrapped_height(std::string_view text, float size, float width) {
  want_glyphs(text, size);
  ImFont* f = font(size);
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, width, text.data(), text.data() + text.size()).y;
}

// The card's label and the part of it that is shown, fitted once per frame
// for both the room the card takes and its drawing.
struct ValidationText {
  Label label;
  std::string shown;
  float inner_width = 0;
};

ValidationText validation_text(const ValidationSummary& summary, float card_width) {
  ValidationText text{validation_label(summary), {}, card_width - 2 * pt(card_frame().margin.x)};
  const float most = VALIDATION_MAX_LINES * line_height(VALIDATION_SIZE) + 0.5f;
  text.shown = fit_end(text.label.text, most, [&](std::string_view t) {
    return wrapped_height(t, VALIDATION_SIZE, text.inner_width);
  });
  return text;
}

float validation_card_height(const ValidationText& text) {
  return wrapped_height(text.shown, VALIDATION_SIZE, text.inner_width) + 2 * pt(card_frame().margin.y);
}

void validation_card(const ValidationText& text) {
  Frame card(card_frame());
  ImGui::PushFont(font(text.label.size));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(text.label.color));
  ImGui::PushTextWrapPos(content_right() - ImGui::GetWindowPos().x);
  ImGui::TextUnformatted(text.shown.data(), text.shown.data() + text.shown.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (text.shown.size() != text.label.text.size() && ImGui::IsItemHovered()) tooltip(text.label.text);
}

// The log's header and its lines: one label per line, oldest first, wrapping.
constexpr float LOG_HEADER_SIZE = 12;
constexpr float LOG_LINE_SIZE = 11;

bool log_is_open() {
  return ImGui::GetStateStorage()->GetInt(ImGui::GetID("Log"), 0) != 0;
}

float log_content_height(const ReceiverApp& app, float width) {
  const float wrap_width = width - ImGui::GetStyle().ScrollbarSize;
  float content = 0;
  for (const std::string& line : app.log) {
    content += wrapped_height(line, LOG_LINE_SIZE, wrap_width) + ImGui::GetStyle().ItemSpacing.y;
  }
  return content;
}

void log_section(const ReceiverApp& app, float height) {
  ImGui::PushFont(font(LOG_HEADER_SIZE));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(COLOR_MUTED));
  const bool open = ImGui::TreeNodeEx("Log", ImGuiTreeNodeFlags_NoTreePushOnOpen);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (!open || height <= 0) return;

  ImGui::BeginChild("##log", ImVec2(available_width(), height));
  const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
  ImGui::PushFont(font(LOG_LINE_SIZE));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(COLOR_MUTED));
  ImGui::PushTextWrapPos(0);
  for (const std::string& line : app.log) ImGui::TextUnformatted(line.data(), line.data() + line.size());
  // The toolkit rounds the content's height down to whole pixels; the spacing
  // under the newest line, counted as content, keeps that line whole at the bottom.
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (at_bottom) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

}  // namespace

void receive_view(ReceiverApp& app) {
  listening_card(app);
  gap(6);
  doctor_link(app);
  gap(8);
  if (g_doctor_card.shown()) {
    const float room = ImGui::GetContentRegionAvail().y / content_scale() - DOCTOR_CARD_KEEPS_FREE;
    g_doctor_card.draw(app.ui_ctx, std::max(room, 80.0f));
    gap(10);
  }
  destination_card(app);
  gap(10);
  text("TRANSFERS", 11, COLOR_MUTED);
  gap(4);

  // What goes under the list, so that the list leaves it room.
  const float width = available_width();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  float below = pt(8) + line_height(LOG_HEADER_SIZE) + spacing;
  std::optional<ValidationText> validation;
  if (app.validation) {
    validation = validation_text(*app.validation, width);
    below += pt(8) + validation_card_height(*validation);
  }
  const float log_content = log_is_open() ? log_content_height(app, width) : 0;
  const float scale = content_scale();
  const ListAndLogHeights heights =
      list_and_log_heights(ImGui::GetContentRegionAvail().y / scale, below / scale, log_content / scale);

  ImGui::BeginChild("##transfers", ImVec2(width, pt(heights.list)));
  transfer_list(app);
  ImGui::EndChild();
  if (validation) {
    gap(8);
    validation_card(*validation);
  }
  gap(8);
  log_section(app, pt(heights.log));
}

}  // namespace kesto::ui
