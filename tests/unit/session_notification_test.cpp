#include "ui/session_notification.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kesto::ui {
namespace {

std::vector<TransferRow> rows(std::initializer_list<RowState> states) {
  std::vector<TransferRow> made;
  for (RowState state : states) made.push_back({.name = "f" + std::to_string(made.size()), .state = state});
  return made;
}

TEST(SessionEndNotification, TellsTheOutcomeOnlyToAUserLookingElsewhere) {
  using enum RowState;
  struct Case {
    const char* why;
    bool session_open;
    std::vector<TransferRow> rows;
    bool focused;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"all verified", true, rows({Verified, Verified, Verified}), false,
       "3 files received from Ann's iPhone"},
      // The text is the same for one file as for many.
      {"one file verified", true, rows({Verified}), false, "1 files received from Ann's iPhone"},
      {"some failed the check", true, rows({Verified, Failed, Verified, Failed}), false,
       "2 of 4 files failed the check"},
      {"all failed", true, rows({Failed}), false, "1 of 1 files failed the check"},
      {"a file cut off mid-way counts as failed", true, rows({Verified, Receiving}), false,
       "1 of 2 files failed the check"},
      {"the window has the focus", true, rows({Verified, Failed}), true, std::nullopt},
      {"a session without files", true, {}, false, std::nullopt},
      {"a connection that ended before its session began", false, rows({Verified}), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto notification = session_end_notification(c.session_open, c.rows, {}, "Ann's iPhone", c.focused);
    ASSERT_EQ(notification.has_value(), c.body.has_value());
    if (!notification) continue;
    EXPECT_EQ(notification->title, "KESTO Receiver");
    EXPECT_EQ(notification->body, *c.body);
  }
}

// The rows the window let go of still count, as files and as verified ones.
TEST(SessionEndNotification, CountsTheRowsTheWindowLetGoOf) {
  using enum RowState;
  EXPECT_EQ(
      session_end_notification(true, rows({Verified}), {.count = 1000, .verified = 1000}, "Ann", false)->body,
      "1001 files received from Ann");
  EXPECT_EQ(
      session_end_notification(true, rows({Verified, Failed}), {.count = 1000, .verified = 990}, "Ann", false)
          ->body,
      "11 of 1002 files failed the check");
}

// The sender's name is the peer's text: on the desktop it is one line of at
// most 64 characters, whatever the peer put in it. Markup stays as it is
// here: only a desktop that reads markup escapes it.
TEST(SessionEndNotification, ShowsTheSendersNameAsOneShortLine) {
  const std::string x64(64, 'x');
  struct Case {
    std::string device;
    std::string body;
  };
  const Case cases[] = {
      {"Ann's iPhone", "1 files received from Ann's iPhone"},
      {x64, "1 files received from " + x64},
      {x64 + std::string(60'000, 'y'), "1 files received from " + x64 + "\u2026"},
      {"a\nb\r\u2028c\u202Ed\x1b[2J", "1 files received from a\\nb\\r\\u{2028}c\\u{202e}d\\u{1b}[2J"},
      {"<a href=\"https://evil.example/\">Click</a> & <img src=x>",
       "1 files received from <a href=\"https://evil.example/\">Click</a> & <img src=x>"},
      {"\U0001F4F1" + std::string(70, 'z'),
       "1 files received from \U0001F4F1" + std::string(63, 'z') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto notification = session_end_notification(true, rows({RowState::Verified}), {}, c.device, false);
    ASSERT_TRUE(notification.has_value());
    EXPECT_EQ(notification->body, c.body);
  }
}

}  // namespace
}  // namespace kesto::ui
