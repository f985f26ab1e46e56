/*
 * Decides whether a session's end deserves a notification and words it as full success or as a
 * count of failures. The early return settles whether to speak at all; the totals then choose the
 * text.
 */
#include "ui/session_notification.h"

#include <algorithm>

#include "common/text_controls.h"

namespace kesto::ui {

std::optional<Notification> session_end_notification(bool session_open, const std::vector<TransferRow>& rows,
                                                     const RowsLetGo& let_go, const std::string& device,
                                                     bool window_focused) {
  if (window_focused || !session_open || rows.empty()) return std::nullopt;
  // Rows no longer kept must enter both totals: 8 rows with 7 verified, plus 2 let go and
  // verified, read "1 of 10".
  const std::uint64_t files = rows.size() + let_go.count;
  const std::uint64_t verified =
      let_go.verified +
      static_cast<std::uint64_t>(std::count_if(
          rows.begin(), rows.end(), [](const TransferRow& row) { return row.state == RowState::Verified; }));
  if (verified == files) {
    return Notification{NOTIFICATION_TITLE, std::to_string(files) + " files received from " +
                                                one_line_capped(device, NOTIFICATION_DEVICE_CHARACTERS)};
  }
  return Notification{NOTIFICATION_TITLE, std::to_string(files - verified) + " of " + std::to_string(files) +
                                              " files failed the check"};
}

}  // namespace kesto::ui
