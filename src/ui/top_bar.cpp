#include "ui/top_bar.h"

#include "ui/fonts.h"
#include "ui/layout.h"
#include "ui/receive_view_model.h"
#include "ui/theme.h"

namespace kesto::ui {

namespace {

constexpr float TAB_FONT_SIZE = 14;

float tab_width(const char* label) {
  return text_size(label, TAB_FONT_SIZE).x + 2 * ImGui::GetStyle().FramePadding.x;
}

float tab_height() {
  return line_height(TAB_FONT_SIZE) + 2 * ImGui::GetStyle().FramePadding.y;
}

// A framed button; the current mode's tab is lit.
void mode_tab(Mode& mode, Mode value, const char* label) {
  const TabLook look = mode_tab_look(mode, value);
  ImGui::PushFont(font(TAB_FONT_SIZE));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(look.label));
  ImGui::PushStyleColor(ImGuiCol_Button, look.fill ? to_vec4(*look.fill) : ImVec4(0, 0, 0, 0));
  if (ImGui::Button(label)) mode = value;
  ImGui::PopStyleColor(2);
  ImGui::PopFont();
}

}  // namespace

void header_bar(Mode& mode) {
  Row row(pt(TOP_BAR_ROW_HEIGHT));
  row.next(pt(TOP_BAR_ROW_HEIGHT));
  draw_logo(TOP_BAR_ROW_HEIGHT);
  // The title follows the logo after a 10-point gap instead of the usual spacing.
  row.at(ImGui::GetItemRectMax().x + pt(10), line_height(24));
  text("KESTO", 24, COLOR_TEXT);
  row.next(line_height(13));
  text("  receiver", 13, COLOR_MUTED);

  // Right to left from the right edge: "Tolvar" outermost, "Receive" to its left.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float tolvar_x = content_right() - tab_width("Tolvar");
  const float receive_x = tolvar_x - spacing - tab_width("Receive");
  row.at(receive_x, tab_height());
  mode_tab(mode, Mode::Receive, "Receive");
  row.at(tolvar_x, tab_height());
  mode_tab(mode, Mode::Internet, "Tolvar");
}

}  // namespace kesto::ui
