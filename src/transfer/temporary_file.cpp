#include "transfer/temporary_file.h"

#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "transfer/file_names.h"

namespace kesto {

Result<void> prepare_destination(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return failure(error.message());
  return {};
}

Result<TemporaryFile> TemporaryFile::create(const std::filesystem::path& folder, std::string_view safe_name) {
  for (std::uint64_t attempt = 0;; ++attempt) {
    auto path = folder / platform::path_from_text(temporary_name(safe_name, attempt));
    auto file = platform::WriteFile::create_new(path);
    if (!file) {
      if (!file.error().already_exists) return failure(file.error().text);
      continue;
    }
    // Both only guard against others: a folder that lets files be written but not read (a drop
    // folder) may refuse them, and the file is received all the same.
    auto pin = platform::ReadFile::open(path);
    auto identity = pin ? pin->identity() : platform::file_identity(path);
    return TemporaryFile(std::move(path), std::move(*file), pin ? std::move(*pin) : platform::ReadFile{},
                         identity ? std::optional(*identity) : std::nullopt);
  }
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    pin_ = std::move(other.pin_);
    identity_ = other.identity_;
    keep_ = std::exchange(other.keep_, true);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  discard();
}

bool TemporaryFile::name_passed_to_another() const {
  if (!identity_) return false;
  auto now = platform::file_identity(path_);
  return now && *now != *identity_;
}

void TemporaryFile::discard() {
  if (keep_ || path_.empty()) return;
  (void)file_.close();
  keep_ = true;
  const bool passed = name_passed_to_another();
  pin_ = {};  // a file still open somewhere keeps its name on Windows
  if (passed) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Result<std::filesystem::path> TemporaryFile::commit(const std::filesystem::path& folder,
                                                    std::string_view safe_name) {
  keep_ = true;  // from here on, a failure leaves the received bytes where they are
  if (auto closed = file_.close(); !closed) {
    keep_ = false;  // the content may be incomplete: not worth keeping
    return failure(closed.error());
  }
  // The rename goes by name, so the name must still be this file's: never give another
  // session's half-received file a final name.
  if (name_passed_to_another()) {
    return failure("the temporary file " + platform::path_to_text(path_.filename()) +
                   " was removed before its rename");
  }
  pin_ = {};
  // Marked before it gets its final name, so it is never there unmarked; the
  // mark moves with the file. A volume without streams (FAT) cannot hold the
  // mark, and the file is worth more than the mark: a failure is ignored.
  (void)platform::mark_as_from_network(path_);
  // The rename itself tells whether a name is taken, so a name that another
  // session or program takes at the same moment is never replaced.
  for (std::uint64_t n = 1;; ++n) {
    auto target = folder / platform::path_from_text(numbered_name(safe_name, n));
    auto renamed = platform::rename_no_replace(path_, target);
    if (renamed) return target;
    if (!renamed.error().already_exists) return failure(renamed.error().text);
  }
}

}  // namespace kesto
