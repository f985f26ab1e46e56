// What the desktop does for the window: opening a folder in the file manager,
// showing a file selected in its folder, and a notification on the screen.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kesto::platform {

// Opens the folder in the system's file manager. Fails, creating nothing, when
// the folder does not exist; the failure is one line a user can read.
[[nodiscard]] Result<void> open_folder(const std::filesystem::path& folder);

// Opens the file's folder with the file selected; where the file manager
// cannot select it, opens the folder. Fails when the file is gone.
[[nodiscard]] Result<void> show_file_in_folder(const std::filesystem::path& file);

// A notification outside the window, for a user who is looking elsewhere.
// Both texts are plain: where the desktop reads markup in them, it is escaped,
// and where they are longer than the desktop takes, they are cut between
// characters. Best effort: without a notification service nothing is shown or
// reported.
void notify(std::string_view title, std::string_view body);

// The checks both sides make before asking the desktop: the failure texts.
Result<void> expect_folder(const std::filesystem::path& folder);
Result<void> expect_file(const std::filesystem::path& file);

}  // namespace kesto::platform
