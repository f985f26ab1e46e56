// Where received files land and when they count as received: content goes
// into a temporary file that is hashed on the way, and is moved to a name that
// clashes with nothing only once the sender's hash has matched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.h"
#include "common/result.h"
#include "platform/fs.h"
#include "transfer/byte_stream.h"
#include "transfer/wire_json.h"

namespace kesto {

inline constexpr std::size_t CHUNK_SIZE = 1 << 20;

// One file stored during a session.
struct ReceivedFile {
  std::string name;    // as the sender wrote it in "FILE", before sanitising
  std::string sha256;  // lower-case hex of what was received
  std::filesystem::path path;
};

struct SummaryCheck {
  std::uint64_t verified = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> mismatched;
};

// The sender's name reduced to one harmless file name: folder parts dropped,
// characters Windows forbids replaced, white space trimmed, trailing dots
// removed; "file.bin" when nothing is left.
std::string sanitize_file_name(std::string_view name);

// `safe_name` for n = 1, "{stem} ({n}){ext}" for n >= 2: the extension starts at
// the last dot, unless that dot starts the name.
std::string numbered_name(std::string_view safe_name, std::uint64_t n);

// The folder joined with `safe_name`, or "{stem} ({n}){ext}" with the smallest
// n >= 2 at which nothing exists yet.
std::filesystem::path unique_target_path(const std::filesystem::path& folder, std::string_view safe_name);

// Creates the folder and its missing parents.
Result<void> prepare_destination(const std::filesystem::path& folder);

// A temporary file that receives one file's content. Deleted when dropped,
// unless it was committed to its final name.
class TemporaryFile {
 public:
  // Creates "{safe}.part" exclusively, or "{safe}.1.part", "{safe}.2.part", ...
  // when that name is taken, so no two transfers ever share a temporary file.
  static Result<TemporaryFile> create(const std::filesystem::path& folder, std::string_view safe_name);

  TemporaryFile(TemporaryFile&&) noexcept = default;
  TemporaryFile& operator=(TemporaryFile&&) noexcept;
  ~TemporaryFile();

  platform::WriteFile& file() { return file_; }
  const std::filesystem::path& path() const { return path_; }

  // Closes the file and renames it to a free final name in `folder`, never
  // replacing anything. On failure the temporary file is kept, so no received
  // bytes are lost.
  Result<std::filesystem::path> commit(const std::filesystem::path& folder, std::string_view safe_name);

  // Closes and deletes the file now; a failure to delete is ignored.
  void discard();

 private:
  TemporaryFile(std::filesystem::path path, platform::WriteFile file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  platform::WriteFile file_;
  bool keep_ = false;
};

// Streams exactly `size` bytes from the stream into the file through `buffer`,
// hashing them on the way and reporting progress at most every 100 ms.
// Returns the lower-case hex SHA-256 of the content.
Result<std::string> receive_file_content(ByteStream& stream, platform::WriteFile& file, std::uint64_t size,
                                         std::string_view safe_name, std::span<char> buffer,
                                         const EventSink& sink);

// Whether the sender's hex digest, in either letter case, names the computed one.
bool hashes_match(std::string_view sender_hash, std::string_view computed);

// Checks the entries of a "SUMMARY" "files" member against the files stored
// in this session.
SummaryCheck check_summary(const std::vector<ReceivedFile>& received, const Json& entries);

}  // namespace kesto
