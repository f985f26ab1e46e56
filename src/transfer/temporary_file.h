// Where a received file's content waits until the sender's hash has matched:
// a temporary file in the destination folder that is either renamed to a name
// that clashes with nothing or deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "platform/fs.h"

namespace kesto {

// Creates the folder and its missing parents.
[[nodiscard]] Result<void> prepare_destination(const std::filesystem::path& folder);

// A temporary file that receives one file's content. Deleted when dropped,
// unless it was committed to its final name.
class TemporaryFile {
 public:
  // Creates the first free one of temporary_name(safe_name, 0), (safe_name, 1),
  // ... exclusively, so no two transfers ever share a temporary file and a
  // leftover of an earlier transfer is never touched.
  [[nodiscard]] static Result<TemporaryFile> create(const std::filesystem::path& folder,
                                                    std::string_view safe_name);

  TemporaryFile(TemporaryFile&&) noexcept = default;
  TemporaryFile& operator=(TemporaryFile&&) noexcept;
  ~TemporaryFile();

  platform::WriteFile& file() { return file_; }
  const std::filesystem::path& path() const { return path_; }

  // Closes the file and renames it to the first free one of
  // numbered_name(safe_name, 1), (safe_name, 2), ... in `folder`, never
  // replacing anything. On failure the temporary file is kept, so no received
  // bytes are lost. Fails when the name is no longer this file's.
  [[nodiscard]] Result<std::filesystem::path> commit(const std::filesystem::path& folder,
                                                     std::string_view safe_name);

  // Closes and deletes the file now, unless its name has passed to another file; a failure to
  // delete is ignored.
  void discard();

 private:
  TemporaryFile(std::filesystem::path path, platform::WriteFile file, platform::ReadFile pin,
                std::optional<platform::FileIdentity> identity)
      : path_(std::move(path)), file_(std::move(file)), pin_(std::move(pin)), identity_(identity) {}

  // Whether another file is known to hold the name now. Once the folder has been removed, a
  // session that creates it again may take the same temporary name for a file of its own.
  bool name_passed_to_another() const;

  std::filesystem::path path_;
  platform::WriteFile file_;
  // Open until the rename or the delete, also once file_ is closed: while it is, the system gives
  // no other file this one's identity.
  platform::ReadFile pin_;
  std::optional<platform::FileIdentity> identity_;
  bool keep_ = false;
};

}  // namespace kesto
