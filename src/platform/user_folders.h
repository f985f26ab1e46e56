// The folders the system sets aside for each user's own files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kesto::platform {

// Where programs keep this user's configuration: $XDG_CONFIG_HOME (else $HOME/.config) on POSIX
// systems, %APPDATA% (the roaming application data folder) on Windows. Absent when the
// environment names no usable folder.
std::optional<std::filesystem::path> user_config_folder();

// POSIX systems only. The XDG base-directory rule over the two variables' values: XDG_CONFIG_HOME when it is
// an absolute path; otherwise (unset, empty or relative, which the rule says to ignore) HOME joined with
// ".config" when HOME is absolute; otherwise nothing.
std::optional<std::filesystem::path> xdg_config_home(const std::optional<std::string>& xdg_config_home_value,
                                                     const std::optional<std::string>& home_value);

}  // namespace kesto::platform
