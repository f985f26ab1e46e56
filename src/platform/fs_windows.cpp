#include <windows.h>

#include <algorithm>
#include <limits>
#include <string>

#include "platform/fs.h"
#include "platform/windows_text.h"

namespace kesto::platform {

namespace {

HANDLE handle_of(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// INVALID_HANDLE_VALUE is -1 as an integer, so it maps onto the closed state.
std::intptr_t stored(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

bool is_name_taken(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

FileError file_error(DWORD error) {
  return FileError{system_error_text(error), is_name_taken(error)};
}

// One call moves at most a DWORD's worth of bytes.
DWORD chunk_size(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

Result<FileIdentity> identity_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return failure(last_error_text());
  return FileIdentity{info.dwVolumeSerialNumber,
                      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace

std::string path_to_text(const std::filesystem::path& path) {
  return utf8_from_utf16(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(utf16_from_utf8(text));
}

Result<std::uint64_t> free_space_bytes(const std::filesystem::path& path) {
  wchar_t volume[261] = {};
  if (!::GetVolumePathNameW(path.c_str(), volume, 261)) return failure(last_error_text());
  DWORD sectors_per_cluster = 0;
  DWORD bytes_per_sector = 0;
  DWORD free_clusters = 0;
  DWORD total_clusters = 0;
  if (!::GetDiskFreeSpaceW(volume, &sectors_per_cluster, &bytes_per_sector, &free_clusters,
                           &total_clusters)) {
    return failure(last_error_text());
  }
  return std::uint64_t{free_clusters} * sectors_per_cluster * bytes_per_sector;
}

std::optional<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  // No path is longer than 32,767 units; the buffer grows past that once at most.
  while (buffer.size() <= 65536) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A full buffer means the path was cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

bool FileHandlePolicy::close(Handle handle) noexcept {
  return ::CloseHandle(handle_of(handle)) != 0;
}

std::expected<WriteFile, FileError> WriteFile::create_new(const std::filesystem::path& path) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(file_error(::GetLastError()));
  WriteFile file;
  file.handle_.reset(stored(handle));
  return file;
}

Result<void> WriteFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // The class shadows the system call of the same name inside this namespace.
    if (!::WriteFile(handle_of(handle_.get()), bytes.data(), chunk_size(bytes.size()), &written, nullptr)) {
      return failure(last_error_text());
    }
    if (written == 0) return failure("failed to write whole buffer");
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void> WriteFile::close() {
  if (!handle_.valid()) return {};
  if (!FileHandlePolicy::close(handle_.release())) return failure(last_error_text());
  return {};
}

Result<FileIdentity> ReadFile::identity() const {
  return identity_of(handle_of(handle_.get()));
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  // Attributes only, and the entry itself: a folder or a link opens as well as a file.
  const FileHandle handle(stored(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (!handle.valid()) return failure(last_error_text());
  return identity_of(handle_of(handle.get()));
}

Result<ReadFile> ReadFile::open(const std::filesystem::path& path) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failure(last_error_text());
  ReadFile file;
  file.handle_.reset(stored(handle));
  return file;
}

Result<std::size_t> ReadFile::read_some(std::span<char> out) {
  DWORD got = 0;
  if (!::ReadFile(handle_of(handle_.get()), out.data(), chunk_size(out.size()), &got, nullptr)) {
    return failure(last_error_text());
  }
  return std::size_t{got};
}

Result<std::uint64_t> ReadFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(handle_.get()), &size)) return failure(last_error_text());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<void, FileError> rename_no_replace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the target name is taken.
  if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
  return std::unexpected(file_error(::GetLastError()));
}

Result<void> mark_as_from_network(const std::filesystem::path& path) {
  static constexpr std::string_view ZONE = "[ZoneTransfer]\r\nZoneId=3\r\n";
  {
    // Asked first, because where streams are missing "{name}:{stream}" may not
    // fail but make a second file of that name beside the first (Wine does).
    const FileHandle file(stored(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!file.valid()) return failure(last_error_text());
    DWORD flags = 0;
    if (!::GetVolumeInformationByHandleW(handle_of(file.get()), nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                         0)) {
      return failure(last_error_text());
    }
    if ((flags & FILE_NAMED_STREAMS) == 0) return failure("the volume keeps no alternate data streams");
  }
  std::wstring stream = path.native();
  stream += L":Zone.Identifier";
  const FileHandle handle(stored(::CreateFileW(stream.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!handle.valid()) return failure(last_error_text());
  DWORD written = 0;
  if (!::WriteFile(handle_of(handle.get()), ZONE.data(), static_cast<DWORD>(ZONE.size()), &written,
                   nullptr)) {
    return failure(last_error_text());
  }
  if (written != ZONE.size()) return failure("failed to write whole buffer");
  return {};
}

bool folder_is_writable(const std::filesystem::path& folder) {
  // Permissions on Windows are access lists (and a folder's read-only attribute means nothing), so
  // the one reliable answer is to try: a new file that goes away when its handle is closed.
  auto probe = folder / (L".kesto-write-probe-" + std::to_wstring(::GetCurrentProcessId()));
  const FileHandle handle(
      stored(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr)));
  return handle.valid() || ::GetLastError() == ERROR_FILE_EXISTS;
}

Result<void> create_private_folders(const std::filesystem::path& folder) {
  // New folders take the access list of the folder they are made in: under %APPDATA%, this user's.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return failure(error.message());
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
  auto temporary = path;
  temporary += ".tmp";
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  auto file = WriteFile::create_new(temporary);
  if (!file) return failure(file.error().text);
  auto written = file->write_all(content);
  if (written) written = file->close();
  if (written &&
      !::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    written = failure(last_error_text());
  }
  if (!written) std::filesystem::remove(temporary, ignored);
  return written;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; a pipe with no free instance fails
  // at once instead of waiting.
  const FileHandle handle(
      stored(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!handle.valid()) return failure(last_error_text());
  const HANDLE file = handle_of(handle.get());
  // Asked of the open handle, so the answer holds for what is read: devices and pipes are not disk files.
  if (::GetFileType(file) != FILE_TYPE_DISK) return failure("not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return failure(last_error_text());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return failure("not a regular file");
  std::string content;
  char buffer[16384];
  // One byte more than allowed tells a file at the limit from a longer one.
  while (content.size() <= max_bytes) {
    const std::size_t wanted = std::min(sizeof buffer, max_bytes + 1 - content.size());
    DWORD got = 0;
    if (!::ReadFile(file, buffer, chunk_size(wanted), &got, nullptr)) return failure(last_error_text());
    if (got == 0) return content;
    content.append(buffer, got);
  }
  return failure("larger than " + std::to_string(max_bytes) + " bytes");
}

bool file_name_fits(std::string_view name) {
  // NTFS, FAT and ReFS count a name in UTF-16 units, the way path_from_text converts it.
  return utf16_from_utf8(name).size() <= 255;
}

}  // namespace kesto::platform
