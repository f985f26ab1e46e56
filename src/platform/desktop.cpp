/*
 * Checks that a path is still a folder or a regular file and words the failure for the user.
 */
#include "platform/desktop.h"

#include <system_error>

#include "platform/fs.h"

namespace kesto::platform {

Result<void> expect_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // The error_code overload does not throw, so a folder that cannot be examined gets the same
  // message as a missing one.
  if (std::filesystem::is_directory(folder, error)) return {};
  return failure("The folder " + path_to_text(folder) +
                 " does not exist yet: it is made when the first file arrives.");
}

Result<void> expect_file(const std::filesystem::path& file) {
  std::error_code error;
  if (std::filesystem::is_regular_file(file, error)) return {};
  return failure("The file " + path_to_text(file) + " is no longer there.");
}

}  // namespace kesto::platform
