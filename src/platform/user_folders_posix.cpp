/*
 * Picks the user's configuration folder from two environment values; the choice itself depends on
 * its arguments alone, so it can be run without touching the environment.
 */
#include "platform/host.h"
#include "platform/user_folders.h"

namespace kesto::platform {

std::optional<std::filesystem::path> xdg_config_home(const std::optional<std::string>& xdg_config_home_value,
                                                     const std::optional<std::string>& home_value) {
  // The value is tested as a path, so an empty string, which is not absolute, falls through to
  // HOME like an unset one.
  if (xdg_config_home_value && std::filesystem::path(*xdg_config_home_value).is_absolute()) {
    return std::filesystem::path(*xdg_config_home_value);
  }
  if (home_value && std::filesystem::path(*home_value).is_absolute()) {
    return std::filesystem::path(*home_value) / ".config";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_config_folder() {
  return xdg_config_home(environment_variable("XDG_CONFIG_HOME"), environment_variable("HOME"));
}

}  // namespace kesto::platform
