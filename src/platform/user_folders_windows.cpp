#include "platform/fs.h"
#include "platform/host.h"
#include "platform/user_folders.h"

namespace kesto::platform {

std::optional<std::filesystem::path> user_config_folder() {
  // The roaming application data folder, as the system sets it for every logon session.
  const auto appdata = environment_variable("APPDATA");
  if (!appdata) return std::nullopt;
  auto folder = path_from_text(*appdata);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

}  // namespace kesto::platform
