// The operating system's own dialog for choosing a folder.
#pragma once

#include <filesystem>
#include <optional>

namespace kesto::platform {

// Shows the dialog without an owner window, opening in `start` when given,
// and waits for the user. Nothing when the user cancels or no dialog can be shown.
std::optional<std::filesystem::path> pick_folder(const std::optional<std::filesystem::path>& start);

}  // namespace kesto::platform
