// File-system operations whose behaviour differs between operating systems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/unique_handle.h"

namespace kesto::platform {

// A path as UTF-8 text; what cannot be represented becomes U+FFFD.
std::string path_to_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view text);

// Free bytes on the volume that holds `path`.
[[nodiscard]] Result<std::uint64_t> free_space_bytes(const std::filesystem::path& path);

// The full path of the running executable, when the system can tell.
std::optional<std::filesystem::path> executable_path();

// Whether this user may create files in the folder (false when it cannot be asked).
bool folder_is_writable(const std::filesystem::path& folder);

// Creates the folder and any missing parents, readable only by this user where the system has
// permission bits (0700). Folders that exist already are left as they are.
[[nodiscard]] Result<void> create_private_folders(const std::filesystem::path& folder);

struct FileError {
  std::string text;
  bool already_exists = false;  // the target name is taken
};

// What tells one file from every other on the system while it exists, whatever its name.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of whatever is at `path` (a link itself, not what it points to).
[[nodiscard]] Result<FileIdentity> file_identity(const std::filesystem::path& path);

// An open file as the system's handle (a descriptor on POSIX, a HANDLE on
// Windows), held as an integer; -1 is the closed state.
struct FileHandlePolicy {
  using Handle = std::intptr_t;
  static constexpr Handle INVALID = -1;
  static bool close(Handle handle) noexcept;
};
using FileHandle = UniqueHandle<FileHandlePolicy>;

// A file opened for writing; closed when the object goes away.
class WriteFile {
 public:
  // Creates a new file; fails with already_exists when anything is at `path`.
  [[nodiscard]] static std::expected<WriteFile, FileError> create_new(const std::filesystem::path& path);

  // Writes the whole buffer, retrying interrupted and partial writes.
  [[nodiscard]] Result<void> write_all(std::string_view bytes);
  // Closes the file, reporting what the system reports on close.
  [[nodiscard]] Result<void> close();
  bool is_open() const { return handle_.valid(); }

 private:
  FileHandle handle_;
};

// A file opened for reading; closed when the object goes away.
class ReadFile {
 public:
  [[nodiscard]] static Result<ReadFile> open(const std::filesystem::path& path);

  // Reads up to out.size() bytes; 0 at the end of the file.
  [[nodiscard]] Result<std::size_t> read_some(std::span<char> out);
  [[nodiscard]] Result<std::uint64_t> size() const;
  [[nodiscard]] Result<FileIdentity> identity() const;

 private:
  FileHandle handle_;
};

// Renames `from` to `to` unless something already exists at `to`.
[[nodiscard]] std::expected<void, FileError> rename_no_replace(const std::filesystem::path& from,
                                                               const std::filesystem::path& to);

// Marks a file as one that came from the network, as browsers mark their
// downloads, so that the system checks it before running it: on Windows the
// NTFS stream "{path}:Zone.Identifier" saying ZoneId=3 (the internet); nothing
// elsewhere. Fails on a volume without streams (FAT).
[[nodiscard]] Result<void> mark_as_from_network(const std::filesystem::path& path);

// Replaces the file at `path` by `content` in one step: written beside it, then moved over it.
[[nodiscard]] Result<void> replace_file_atomically(const std::filesystem::path& path,
                                                   std::string_view content);

// Reads a whole regular file of at most `max_bytes`. Anything else (a folder, a pipe, a device, a
// longer file) is refused at once: opening never waits for a writer and reading never runs on.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Whether the file system can hold a single path component of this name:
// at most 255 bytes on POSIX systems, at most 255 UTF-16 units on Windows.
bool file_name_fits(std::string_view name);

}  // namespace kesto::platform
