// Whether the end of a session is told outside the window, and in what words:
// a user who looks elsewhere learns that the files are in, or that some are not.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/receiver_app.h"

namespace kesto::ui {

inline constexpr const char* NOTIFICATION_TITLE = "KESTO Receiver";

// How much of the sender's name a notification shows: it is the peer's text,
// on a surface that may wrap it over the screen.
inline constexpr std::size_t NOTIFICATION_DEVICE_CHARACTERS = 64;

struct Notification {
  std::string title;
  std::string body;
};

// `session_open`: a session had started and not yet ended (a connection that
// fails before its greeting also ends "a session", one that never began);
// `rows`: the session's files as it ends, and `let_go` those of its oldest
// files the window no longer keeps; `device`: the sender's name as the
// session gave it, shown as one line of at most NOTIFICATION_DEVICE_CHARACTERS
// characters and "…". The body is plain text: a desktop that reads markup has
// it escaped where it is shown. Nothing while the window has the focus, for a
// session that never began and for one without files. A file that did not
// arrive whole counts as failed with those whose check failed.
std::optional<Notification> session_end_notification(bool session_open, const std::vector<TransferRow>& rows,
                                                     const RowsLetGo& let_go, const std::string& device,
                                                     bool window_focused);

}  // namespace kesto::ui
