#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/utf8.h"
#include "platform/fs.h"

namespace kesto::platform {

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

std::string path_to_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(text);
}

Result<std::uint64_t> free_space_bytes(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return failure(errno_text(errno));
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

bool folder_is_writable(const std::filesystem::path& folder) {
  // Asked for the effective user, as creating a file there would be; a read-only mount answers no.
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

Result<void> create_private_folders(const std::filesystem::path& folder) {
  // Each missing folder from the top down: mkdir's mode, not the umask's default, makes it private.
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return failure(errno_text(errno));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return failure(errno_text(errno));
  if (!S_ISDIR(info.st_mode)) return failure(errno_text(ENOTDIR));
  return {};
}

// Linux releases the descriptor even when close reports an error: never retry.
bool FileHandlePolicy::close(Handle handle) noexcept {
  return ::close(static_cast<int>(handle)) == 0 || errno == EINTR;
}

std::expected<WriteFile, FileError> WriteFile::create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(FileError{errno_text(error), error == EEXIST});
  }
  WriteFile file;
  file.handle_.reset(fd);
  return file;
}

Result<void> WriteFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(static_cast<int>(handle_.get()), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure(errno_text(errno));
    }
    if (written == 0) return failure("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> WriteFile::close() {
  if (!handle_.valid()) return {};
  if (!FileHandlePolicy::close(handle_.release())) return failure(errno_text(errno));
  return {};
}

Result<FileIdentity> ReadFile::identity() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_.get()), &info) != 0) return failure(errno_text(errno));
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return failure(errno_text(errno));
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

Result<ReadFile> ReadFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno_text(errno));
  ReadFile file;
  file.handle_.reset(fd);
  return file;
}

Result<std::size_t> ReadFile::read_some(std::span<char> out) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_.get()), out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return failure(errno_text(errno));
  }
}

Result<std::uint64_t> ReadFile::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_.get()), &info) != 0) return failure(errno_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, FileError> rename_no_replace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  if (error == EEXIST) return std::unexpected(FileError{errno_text(error), true});
  if (error != EINVAL && error != ENOSYS) return std::unexpected(FileError{errno_text(error), false});

  // File systems without RENAME_NOREPLACE: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int link_error = errno;
    return std::unexpected(FileError{errno_text(link_error), link_error == EEXIST});
  }
  ::unlink(from.c_str());
  return {};
}

Result<void> mark_as_from_network(const std::filesystem::path&) {
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
  // Moving a file over another needs only the folder to be writable: a file its owner made
  // read-only would be replaced all the same. It is refused here, as writing it in place would be.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
    return failure(errno_text(errno));
  }
  auto temporary = path;
  temporary += ".tmp";
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  auto file = WriteFile::create_new(temporary);
  if (!file) return failure(file.error().text);
  auto written = file->write_all(content);
  if (written) written = file->close();
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = failure(errno_text(errno));
  if (!written) std::filesystem::remove(temporary, ignored);
  return written;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  const FileHandle handle(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!handle.valid()) return failure(errno_text(errno));
  const int file = static_cast<int>(handle.get());
  // Asked of the open descriptor, so the answer holds for what is read.
  struct stat info {};
  if (::fstat(file, &info) != 0) return failure(errno_text(errno));
  if (!S_ISREG(info.st_mode)) return failure("not a regular file");
  std::string content;
  char buffer[16384];
  // One byte more than allowed tells a file at the limit from a longer one.
  while (content.size() <= max_bytes) {
    const std::size_t wanted = std::min(sizeof buffer, max_bytes + 1 - content.size());
    const ssize_t got = ::read(file, buffer, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure(errno_text(errno));
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return failure("larger than " + std::to_string(max_bytes) + " bytes");
}

bool file_name_fits(std::string_view name) {
  // NAME_MAX of the file systems in use; it counts bytes.
  return name.size() <= 255;
}

}  // namespace kesto::platform
