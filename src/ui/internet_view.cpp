#include "ui/internet_view.h"

#include "ui/layout.h"
#include "ui/receive_view_model.h"
#include "ui/theme.h"

namespace kesto::ui {

// The card that explains internet mode, and the status of the last attempt.
// Signing in and the pairing card are not offered by this build yet.
void internet_view(ReceiverApp& app) {
  {
    Frame card(card_frame());
    text(internet_heading(DEFAULT_SERVICE_URL), 11, COLOR_MUTED);
    gap(4);
    ImGui::PushTextWrapPos(content_right() - ImGui::GetWindowPos().x);
    text(
        "Receive from anywhere. Tolvar only introduces the two apps \u2014 files travel end-to-end encrypted "
        "and "
        "never touch the server in clear.",
        12.5f, COLOR_TEXT);
    ImGui::PopTextWrapPos();
  }
  gap(10);
  if (!app.relay_status.empty()) text(app.relay_status, 12.5f, status_color(app.relay_status));
}

}  // namespace kesto::ui
