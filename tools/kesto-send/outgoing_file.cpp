#include "outgoing_file.h"

#include <system_error>

#include "file_kind.h"
#include "platform/fs.h"

namespace kesto::send {

namespace {

Result<OutgoingFile> describe_file(const std::filesystem::path& path) {
  // Fails for a folder too, with the system's "Is a directory".
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) {
    // Windows' C runtime finds no "C:\folder\" by its trailing separator, as typed by completion:
    // the folder is told as a folder all the same.
    std::error_code ignored;
    if (!path.has_filename() && path.has_relative_path() &&
        std::filesystem::is_directory(path.parent_path(), ignored)) {
      error = std::make_error_code(std::errc::is_a_directory);
    }
    return failure("cannot open " + platform::path_to_text(path) + ": " + error.message());
  }
  std::string name = platform::path_to_text(path.filename());
  std::string kind(guess_file_kind(name));
  return OutgoingFile{path, std::move(name), std::move(kind), size};
}

}  // namespace

Result<std::vector<OutgoingFile>> describe_files(std::span<const std::filesystem::path> paths) {
  std::vector<OutgoingFile> files;
  files.reserve(paths.size());
  for (const auto& path : paths) {
    auto file = describe_file(path);
    if (!file) return failure(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

}  // namespace kesto::send
