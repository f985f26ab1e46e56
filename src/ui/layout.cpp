/*
 * Measures and draws text, and positions items by moving the toolkit's cursor. Rows and frames
 * work by scope: the constructor places the cursor for the contents, and the destructor submits
 * one empty item covering the whole area, so that what follows lands below it. Frames also share a
 * stack of right edges, which the width functions read; frames must therefore close in the reverse
 * order of opening.
 */
#include "ui/layout.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/fonts.h"

namespace kesto::ui {

namespace {
// Right edges of the frames being drawn, innermost last.
std::vector<float> g_right_edges;
}  // namespace

ImVec2 text_size(std::string_view text, float size) {
  want_glyphs(text, size);
  ImFont* f = font(size);
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size());
}

TextWidth width_at(float size) {
  // Captures the size by value, since the returned function outlives this call.
  return [size](std::string_view text) { return text_size(text, size).x; };
}

void text(std::string_view text, float size, Rgb color) {
  want_glyphs(text, size);
  ImGui::PushFont(font(size));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(color));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void shortened_text(std::string_view shown, std::string_view full, float size, Rgb color) {
  text(shown, size, color);
  // Comparing lengths is enough because the shown text is a shortened form of the full one. The
  // hover test refers to the item just drawn, so it must follow the draw directly.
  if (shown.size() != full.size() && ImGui::IsItemHovered()) tooltip(full);
}

bool link_text(std::string_view shown, std::string_view full, float size, Rgb color) {
  const ImVec2 corner = ImGui::GetCursorScreenPos();
  const ImVec2 extent = text_size(shown, size);
  const ImVec2 end(corner.x + extent.x, corner.y + extent.y);
  // Known before drawing, so that the text is drawn in its hover colour.
  const bool hovered = ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(corner, end);
  shortened_text(shown, full, size, hovered ? COLOR_ACCENT : color);
  if (!hovered) return false;
  ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const float baseline = std::round(end.y - pt(1));
  ImGui::GetWindowDrawList()->AddLine(ImVec2(corner.x, baseline), ImVec2(end.x, baseline),
                                      to_u32(COLOR_ACCENT), std::max(1.0f, std::round(pt(1))));
  return ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

void tooltip(std::string_view text) {
  constexpr float TOOLTIP_WRAP_WIDTH = 480;
  want_glyphs(text, DEFAULT_FONT_SIZE);
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(pt(TOOLTIP_WRAP_WIDTH));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void gap(float points) {
  // Every item leaves an item spacing under it, which the gap replaces; at
  // the top of a window no item came before, so there is none to take back.
  const float window_top = ImGui::GetWindowPos().y + ImGui::GetCursorStartPos().y;
  const bool at_top = ImGui::GetCursorScreenPos().y <= window_top;
  const float spacing = at_top ? 0 : ImGui::GetStyle().ItemSpacing.y;
  // With an item spacing of 8 pixels and a gap of 10, the cursor moves down by 2, leaving 10 in
  // total.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - spacing + pt(points));
}

float content_right() {
  if (!g_right_edges.empty()) return g_right_edges.back();
  return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
}

float available_width() {
  return content_right() - ImGui::GetCursorScreenPos().x;
}

Row::Row(float height) : start_(ImGui::GetCursorScreenPos()), height_(height) {}

// Returns to the row's start and claims its full height, so the next item's position does not
// depend on which item came last or how tall it was.
Row::~Row() {
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(0, height_));
}

void Row::next(float item_height) {
  // Reads the rectangle of the last submitted item, so each item must be drawn before the next is
  // placed.
  const float x = placed_ ? ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x : start_.x;
  at(x, item_height);
}

void Row::at(float x, float item_height) {
  placed_ = true;
  // Half the spare height goes above the item: 14 pixels in a row of 20 start 3 pixels down.
  ImGui::SetCursorScreenPos(ImVec2(x, start_.y + (height_ - item_height) / 2));
}

namespace {
// Frames start and end on whole pixels, so that their edges are crisp and
// frames of equal content are equally tall wherever they are.
float whole_pixels(float y) {
  return std::round(y);
}
}  // namespace

Frame::Frame(Rgb fill, float rounding, ImVec2 margin)
    : start_(ImGui::GetCursorScreenPos().x, whole_pixels(ImGui::GetCursorScreenPos().y)),
      width_(available_width()),
      fill_(fill),
      rounding_(rounding),
      margin_(pt(margin.x), pt(margin.y)) {
  // The fill needs the contents' height, known only at the end. Contents go to channel 1 and the
  // fill later to channel 0, which merging puts underneath.
  splitter_.Split(ImGui::GetWindowDrawList(), 2);
  splitter_.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
  // Pushed after the width was measured, so a nested frame is sized by its parent's inner edge and
  // its contents by its own.
  g_right_edges.push_back(start_.x + width_ - margin_.x);
  ImGui::SetCursorScreenPos(ImVec2(start_.x + margin_.x, start_.y + margin_.y));
  ImGui::BeginGroup();
}

Frame::~Frame() {
  ImGui::EndGroup();
  g_right_edges.pop_back();
  // After EndGroup the last item is the whole group, so this is the bottom of all contents plus
  // the lower margin.
  const ImVec2 end(start_.x + width_, whole_pixels(ImGui::GetItemRectMax().y + margin_.y));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  splitter_.SetCurrentChannel(draw, 0);
  draw->AddRectFilled(start_, end, to_u32(fill_), pt(rounding_));
  splitter_.Merge(draw);
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(width_, end.y - start_.y));
}

}  // namespace kesto::ui
