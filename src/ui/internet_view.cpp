#include "ui/internet_view.h"

#include <imgui.h>
#include <misc/cpp/imgui_stdlib.h>

#include <algorithm>
#include <string>

#include "relay/secret_text.h"
#include "ui/fonts.h"
#include "ui/internet_view_model.h"
#include "ui/layout.h"
#include "ui/pairing_card.h"
#include "ui/receive_view_model.h"
#include "ui/theme.h"

namespace kesto::ui {

namespace {

constexpr float HEADING_SIZE = 11;
constexpr float BODY_SIZE = 12.5f;
constexpr float LABEL_SIZE = 12;
constexpr float STATUS_SIZE = 12.5f;
constexpr float FIELD_WIDTH = 320;
constexpr float GRID_COLUMN_GAP = 10;
constexpr float GRID_ROW_GAP = 8;

// Texts drawn from here on wrap at the right edge of the card or area.
class WrapAtContentEdge {
 public:
  WrapAtContentEdge() { ImGui::PushTextWrapPos(content_right() - ImGui::GetWindowPos().x); }
  ~WrapAtContentEdge() { ImGui::PopTextWrapPos(); }
  WrapAtContentEdge(const WrapAtContentEdge&) = delete;
  WrapAtContentEdge& operator=(const WrapAtContentEdge&) = delete;
};

// The password's text grows into a new buffer after the old one is wiped, so
// that no copy of it is left behind in freed memory.
int grow_password(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackResize) return 0;
  auto* password = static_cast<std::string*>(data->UserData);
  const auto wanted = static_cast<std::size_t>(data->BufTextLen);
  if (wanted > password->capacity()) {
    std::string grown;
    grown.reserve(std::max(wanted, 2 * password->capacity()));
    grown.assign(*password);
    wipe(*password);
    *password = std::move(grown);
  }
  password->resize(wanted);
  data->Buf = password->data();
  return 0;
}

// One row of the account grid: the label, then the field in the second column.
template <typename Field>
void grid_row(const char* label, float field_x, Field&& field) {
  const float row_height = ImGui::GetFrameHeight();
  Row row(row_height);
  row.next(line_height(LABEL_SIZE));
  text(label, LABEL_SIZE, COLOR_MUTED);
  row.at(field_x, row_height);
  ImGui::SetNextItemWidth(std::max(1.0f, std::min(pt(FIELD_WIDTH), content_right() - field_x)));
  field();
}

void account_grid(ReceiverApp& app) {
  const char* LABELS[] = {"Server", "Email", "Password"};
  float label_width = ImGui::GetFrameHeight();
  for (const char* label : LABELS) label_width = std::max(label_width, text_size(label, LABEL_SIZE).x);
  const float field_x = ImGui::GetCursorScreenPos().x + label_width + pt(GRID_COLUMN_GAP);

  want_glyphs(app.tol_url, DEFAULT_FONT_SIZE);
  want_glyphs(app.tol_email, DEFAULT_FONT_SIZE);
  grid_row(LABELS[0], field_x, [&] { ImGui::InputText("##server", &app.tol_url); });
  gap(GRID_ROW_GAP);
  grid_row(LABELS[1], field_x, [&] { ImGui::InputText("##email", &app.tol_email); });
  gap(GRID_ROW_GAP);
  grid_row(LABELS[2], field_x, [&] {
    // The toolkit edits the bytes in place and asks the callback for room.
    ImGui::InputText("##password", app.password.data(), app.password.capacity() + 1,
                     ImGuiInputTextFlags_Password | ImGuiInputTextFlags_CallbackResize, grow_password,
                     &app.password);
  });
}

void start_buttons(ReceiverApp& app) {
  // Decided once, so that both buttons agree even when the first one starts an attempt.
  const bool enabled = start_buttons_enabled(app.busy, app.tol_url, app.tol_email, app.password);
  ImGui::BeginDisabled(!enabled);
  ImGui::PushStyleColor(ImGuiCol_Button, to_vec4(COLOR_ACCENT));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_vec4(COLOR_ACCENT));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_vec4(COLOR_ACCENT));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(COLOR_PANEL));
  const bool sign_in = ImGui::Button("Sign in & get pairing code");
  ImGui::PopStyleColor(4);
  ImGui::SameLine();
  const bool create_account = ImGui::Button("Create account & get code");
  ImGui::EndDisabled();
  if (enabled && (sign_in || create_account)) start_relay(app, create_account);
}

void internet_card(ReceiverApp& app) {
  Frame card(card_frame());
  const std::string heading = internet_heading(DEFAULT_SERVICE_URL);
  shortened_text(fit_end(heading, available_width(), width_at(HEADING_SIZE)), heading, HEADING_SIZE,
                 COLOR_MUTED);
  gap(4);
  {
    const WrapAtContentEdge wrap;
    text(
        "Receive from anywhere. Tolvar only introduces the two apps \u2014 files travel end-to-end encrypted "
        "and never touch the server in clear.",
        BODY_SIZE, COLOR_TEXT);
  }
  gap(10);
  account_grid(app);
  gap(10);
  start_buttons(app);
}

void status_line(const ReceiverApp& app) {
  if (app.relay_status.empty()) return;
  // Errors can be long: they wrap instead of leaving the window.
  const WrapAtContentEdge wrap;
  text(app.relay_status, STATUS_SIZE, status_color(app.relay_status));
}

}  // namespace

// The central area scrolls when the pairing card makes it taller than the window.
void internet_view(ReceiverApp& app) {
  ImGui::BeginChild("##internet");
  internet_card(app);
  gap(10);
  if (app.pairing_code) {
    pairing_card(app);
    gap(10);
  }
  status_line(app);
  ImGui::EndChild();
}

}  // namespace kesto::ui
