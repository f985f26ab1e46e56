#include "outgoing_file.h"

#include <system_error>

#include "file_kind.h"
#include "platform/fs.h"

namespace kesto::send {

namespace {

Result<OutgoingFile> describe_file(const std::filesystem::path& path) {
  const std::string shown = platform::path_to_text(path);
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) return failure("cannot open " + shown + ": " + error.message());
  if (!std::filesystem::is_regular_file(status)) return failure(shown + " is not a regular file");
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) return failure("cannot open " + shown + ": " + error.message());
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
