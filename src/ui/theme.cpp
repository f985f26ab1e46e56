/*
 * Holds the one scale from points to pixels and turns palette colours into Dear ImGui's, for the
 * theme and the logo. The scale must be set before the style's sizes and the fonts are built from
 * it: a later change would reach pt() but not those.
 */
#include "ui/theme.h"

#include "ui/receive_view_model.h"

namespace kesto::ui {

namespace {
float g_scale = 1;
}

ImU32 to_u32(Rgb color, std::uint8_t alpha) {
  return IM_COL32(color.r, color.g, color.b, alpha);
}

ImVec4 to_vec4(Rgb color, std::uint8_t alpha) {
  return ImVec4(color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, alpha / 255.0f);
}

void set_content_scale(float scale) {
  // Zero, negative and NaN scales fail the comparison and become 1, so pt() cannot shrink every
  // size to nothing.
  g_scale = scale > 0 ? scale : 1;
}
float content_scale() {
  return g_scale;
}

void apply_theme(ImGuiStyle& style) {
  // Fills the whole colour table, so it must run before the entries below are set.
  ImGui::StyleColorsDark(&style);
  ImVec4* colors = style.Colors;
  colors[ImGuiCol_Text] = to_vec4(COLOR_TEXT);
  // Widgets at rest, hovered and pressed.
  colors[ImGuiCol_Button] = to_vec4(COLOR_CARD);
  colors[ImGuiCol_Header] = to_vec4(COLOR_CARD);
  colors[ImGuiCol_ButtonHovered] = to_vec4(COLOR_HOVER);
  colors[ImGuiCol_HeaderHovered] = to_vec4(COLOR_HOVER);
  colors[ImGuiCol_FrameBgHovered] = to_vec4(COLOR_HOVER);
  colors[ImGuiCol_ButtonActive] = to_vec4(COLOR_PRESSED);
  colors[ImGuiCol_HeaderActive] = to_vec4(COLOR_PRESSED);
  colors[ImGuiCol_FrameBgActive] = to_vec4(COLOR_PRESSED);
  // About 35 % of the accent behind selected text.
  colors[ImGuiCol_TextSelectedBg] = to_vec4(COLOR_ACCENT, 89);
  // Text fields sit in the darkest background.
  colors[ImGuiCol_FrameBg] = to_vec4(COLOR_WELL);
  // Floating windows take the header colour, the window's panels the panel colour.
  colors[ImGuiCol_PopupBg] = to_vec4(COLOR_HEADER);
  colors[ImGuiCol_WindowBg] = to_vec4(COLOR_PANEL);
}

CardStyle card_frame() {
  return {COLOR_CARD, 10, ImVec2(16, 12)};
}

void draw_logo(float size) {
  const ImVec2 corner = ImGui::GetCursorScreenPos();
  const float side = pt(size);
  // Advances the layout cursor, which is why the corner is read first.
  ImGui::Dummy(ImVec2(side, side));
  const LogoGeometry logo = logo_geometry(side);
  const ImVec2 centre(corner.x + side / 2, corner.y + side / 2);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddCircle(centre, logo.ring_radius, to_u32(COLOR_ACCENT), 0, logo.ring_width);
  // Screen y grows downwards: subtracting a positive offset lifts the dot.
  draw->AddCircleFilled(ImVec2(centre.x + logo.dot_offset, centre.y - logo.dot_offset), logo.dot_radius,
                        to_u32(COLOR_OK));
}

}  // namespace kesto::ui
