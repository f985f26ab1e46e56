#include "ui/receive_view.h"

#include <imgui.h>
#include <misc/cpp/imgui_stdlib.h>

#include <algorithm>
#include <vector>

#include "platform/folder_picker.h"
#include "platform/fs.h"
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
constexpr float LOG_MAX_HEIGHT = 120;
// Half the bar's height, rounded up.
constexpr float PROGRESS_ROUNDING = 3;

float frame_height() {
  return ImGui::GetFrameHeight();
}

void listening_card(const ReceiverApp& app) {
  const ListeningLine line =
      listening_line(app.listen_addr, app.local_ip, app.shared->snapshot().device_name);
  Frame card(card_frame());
  {
    Row row(pt(DOT_AREA));
    row.next(pt(DOT_AREA));
    const ImVec2 corner = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(pt(DOT_AREA), pt(DOT_AREA)));
    ImGui::GetWindowDrawList()->AddCircleFilled(
        ImVec2(corner.x + pt(DOT_AREA) / 2, corner.y + pt(DOT_AREA) / 2), pt(DOT_RADIUS), to_u32(line.dot));
    row.next(pt(13));
    text(line.text, 13, COLOR_TEXT);
  }
  if (app.session_line) {
    gap(4);
    text(session_label(*app.session_line), 13, COLOR_ACCENT);
  }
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
    Row row(frame_height());
    row.next(pt(14));
    text(platform::path_to_text(dest), 14, COLOR_TEXT);
    row.next(pt(12));
    text(free_space_label(free_bytes), 12, COLOR_MUTED);
    row.next(frame_height());
    if (ImGui::Button("Change\u2026")) change_destination(app, dest);
  }
  gap(6);
  {
    Row row(frame_height());
    row.next(pt(12));
    text("Device name", 12, COLOR_MUTED);
    row.next(frame_height());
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
  return pt(ICON_SIZE);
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

void transfer_row(const TransferRow& row) {
  {
    Row line(row_line_height());
    line.next(pt(ICON_SIZE));
    text(kind_icon(row.kind), ICON_SIZE, COLOR_TEXT);
    line.next(pt(NAME_SIZE));
    text(row.name, NAME_SIZE, COLOR_TEXT);
    // Right to left from the right edge.
    float right = content_right();
    for (const Label& label : row_right_labels(row)) {
      const float width = text_size(label.text, label.size).x;
      line.at(right - width, pt(label.size));
      text(label);
      right -= width + ImGui::GetStyle().ItemSpacing.x;
    }
  }
  if (row.state == RowState::Receiving) progress_bar(row);
}

// Rows newest first; only the frames in view are drawn.
void transfer_list(const ReceiverApp& app) {
  if (app.transfers.empty()) {
    gap(24);
    waiting_placeholder();
    return;
  }
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const auto newest_first = [&](std::size_t i) -> const TransferRow& {
    return app.transfers[app.transfers.size() - 1 - i];
  };
  std::vector<float> heights(app.transfers.size());
  for (std::size_t i = 0; i < heights.size(); ++i) {
    heights[i] = pt(row_frame_height(newest_first(i).state, ICON_SIZE, spacing / content_scale()));
  }
  const StackLayout stack = stack_rows(heights, pt(ROW_SPACE_BELOW));
  const float scroll = ImGui::GetScrollY();
  const VisibleRows visible = visible_rows(stack, scroll, scroll + ImGui::GetWindowHeight());

  const ImVec2 origin = ImGui::GetCursorScreenPos();
  for (std::size_t i = visible.first; i < visible.last; ++i) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + stack.tops[i]));
    Frame frame(COLOR_CARD, ROW_ROUNDING, ImVec2(ROW_MARGIN_X, ROW_MARGIN_Y));
    transfer_row(newest_first(i));
  }
  // The whole stack's height, so that the scroll range covers every row.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(0, stack.total - pt(ROW_SPACE_BELOW)));
}

void validation_card(const ValidationSummary& summary) {
  Frame card(card_frame());
  text(validation_label(summary));
}

void log_section(const ReceiverApp& app) {
  ImGui::PushFont(font(12));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(COLOR_MUTED));
  const bool open = ImGui::TreeNodeEx("Log", ImGuiTreeNodeFlags_NoTreePushOnOpen);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (!open) return;

  // The area shrinks to its lines up to its maximum height.
  ImFont* log_font = font(11);
  const float wrap_width = available_width() - ImGui::GetStyle().ScrollbarSize;
  float content = 0;
  for (const std::string& line : app.log) {
    content +=
        log_font
            ->CalcTextSizeA(log_font->FontSize, FLT_MAX, wrap_width, line.data(), line.data() + line.size())
            .y +
        ImGui::GetStyle().ItemSpacing.y;
  }
  const float height = std::min(content, pt(LOG_MAX_HEIGHT));
  if (height <= 0) return;
  ImGui::BeginChild("##log", ImVec2(available_width(), height));
  const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
  ImGui::PushFont(log_font);
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(COLOR_MUTED));
  ImGui::PushTextWrapPos(0);
  for (const std::string& line : app.log) ImGui::TextUnformatted(line.data(), line.data() + line.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (at_bottom) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

}  // namespace

void receive_view(ReceiverApp& app) {
  listening_card(app);
  gap(10);
  destination_card(app);
  gap(10);
  text("TRANSFERS", 11, COLOR_MUTED);
  gap(4);
  const float height = pt(transfer_area_height(ImGui::GetContentRegionAvail().y / content_scale()));
  ImGui::BeginChild("##transfers", ImVec2(available_width(), height));
  transfer_list(app);
  ImGui::EndChild();
  if (app.validation) {
    gap(8);
    validation_card(*app.validation);
  }
  gap(8);
  log_section(app);
}

}  // namespace kesto::ui
