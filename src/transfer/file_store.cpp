/*
 * Stores received files: a sender's name is cleaned up, content streams into an exclusively
 * created ".part" file while it is hashed, and commit renames that file to the first numbered name
 * that is free. TemporaryFile tracks ownership through keep_: while it is false and the path is
 * set, discarding, destroying or assigning over the object deletes the file. check_summary
 * compares the sender's closing list with the stored records and the disk.
 */
#include "transfer/file_store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include "common/utf8.h"
#include "transfer/sha256.h"

namespace kesto {

namespace {

using Clock = std::chrono::steady_clock;

// The cast keeps UTF-8 bytes from 0x80 up from counting as controls where char is signed. Slashes
// are missing here because sanitize_file_name has already cut at the last one.
bool is_forbidden_in_file_name(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || std::string_view("\"*:<>?|").find(c) != std::string_view::npos;
}

// The Unicode White_Space set, so a no-break space (U+00A0) or an ideographic space (U+3000) is
// trimmed as well.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Works by whole characters and stops at bytes that do not decode. The result points into the
// caller's text.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto first = decode_utf8_at(text, 0);
    if (!first || !is_white_space(first->code_point)) break;
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    const std::size_t start = last_char_start(text);
    auto last = decode_utf8_at(text, start);
    if (!last || !is_white_space(last->code_point)) break;
    // Cuts from the start of the last character: U+3000 takes three bytes, and dropping only one
    // would leave broken UTF-8.
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool something_exists_at(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link still counts as taken. An error
  // answers false.
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found &&
         !error;
}

std::string one_decimal(double value) {
  char text[64];
  // to_chars writes a point as the decimal mark in any locale: 12.34 becomes "12.3".
  auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
  return std::string(text, end);
}

double seconds_since(Clock::time_point start, Clock::time_point now) {
  // At least a millisecond, so callers can divide by the result.
  return std::max(std::chrono::duration<double>(now - start).count(), 0.001);
}

}  // namespace

// For example "..\docs\re:port?.txt. " loses its folders, becomes "re_port_.txt. ", then loses the
// blank and the dot: "re_port_.txt". The name ".." ends up empty and becomes "file.bin".
std::string sanitize_file_name(std::string_view name) {
  if (auto separator = name.find_last_of("/\\"); separator != std::string_view::npos) {
    name.remove_prefix(separator + 1);
  }
  std::string replaced(name);
  std::replace_if(replaced.begin(), replaced.end(), is_forbidden_in_file_name, '_');
  std::string_view safe = trim_white_space(replaced);
  while (safe.ends_with('.')) safe.remove_suffix(1);
  return safe.empty() ? std::string("file.bin") : std::string(safe);
}

// With n = 2, "photo.tar.gz" becomes "photo.tar (2).gz" and ".profile" becomes ".profile (2)".
std::string numbered_name(std::string_view safe_name, std::uint64_t n) {
  if (n < 2) return std::string(safe_name);
  const std::size_t dot = safe_name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? safe_name.substr(0, dot) : safe_name;
  const std::string_view extension = has_extension ? safe_name.substr(dot) : std::string_view();
  std::string name(stem);
  name += " (" + std::to_string(n) + ")";
  name += extension;
  return name;
}

// The path was free only at the moment of the check; nothing reserves it.
std::filesystem::path unique_target_path(const std::filesystem::path& folder, std::string_view safe_name) {
  for (std::uint64_t n = 1;; ++n) {
    auto candidate = folder / platform::path_from_text(numbered_name(safe_name, n));
    if (!something_exists_at(candidate)) return candidate;
  }
}

Result<void> prepare_destination(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The error is tested, not the return value, which is also false when the folder already exists.
  if (error) return failure(error.message());
  return {};
}

Result<TemporaryFile> TemporaryFile::create(const std::filesystem::path& folder, std::string_view safe_name) {
  for (std::uint64_t attempt = 0;; ++attempt) {
    std::string name(safe_name);
    if (attempt > 0) name += "." + std::to_string(attempt);
    name += ".part";
    auto path = folder / platform::path_from_text(name);
    auto file = platform::WriteFile::create_new(path);
    if (file) return TemporaryFile(std::move(path), std::move(*file));
    // Only a taken name leads to another attempt; retrying on other errors could loop forever.
    if (!file.error().already_exists) return failure(file.error().text);
  }
}

// Its own file is discarded before the path is overwritten. The source gets keep_ = true, so its
// destructor leaves the file alone that now belongs here.
TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    keep_ = std::exchange(other.keep_, true);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  discard();
}

// Does nothing after a commit or an earlier discard. The file is closed before removal, since
// Windows can refuse to delete an open file.
void TemporaryFile::discard() {
  if (keep_ || path_.empty()) return;
  (void)file_.close();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  keep_ = true;
}

// A failed close leaves the file to the destructor, which deletes it; a failed rename leaves it
// under its temporary name. After success keep_ stays true, so the old path is not touched again.
Result<std::filesystem::path> TemporaryFile::commit(const std::filesystem::path& folder,
                                                    std::string_view safe_name) {
  keep_ = true;  // from here on, a failure leaves the received bytes where they are
  if (auto closed = file_.close(); !closed) {
    keep_ = false;  // the content may be incomplete: not worth keeping
    return failure(closed.error());
  }
  // The names unique_target_path would try, in its order; the rename itself tells
  // whether a name is taken, so a name taken between a check and the rename is never replaced.
  for (std::uint64_t n = 1;; ++n) {
    auto target = folder / platform::path_from_text(numbered_name(safe_name, n));
    auto renamed = platform::rename_no_replace(path_, target);
    if (renamed) return target;
    if (!renamed.error().already_exists) return failure(renamed.error().text);
  }
}

// The buffer must not be empty, or the first read would look like a closed connection. A size of 0
// skips the loop, sends no progress and returns the digest of empty content.
Result<std::string> receive_file_content(ByteStream& stream, platform::WriteFile& file, std::uint64_t size,
                                         std::string_view safe_name, std::span<char> buffer,
                                         const EventSink& sink) {
  Sha256 hash;
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  const auto start = Clock::now();
  auto last_report = start;

  while (received < size) {
    // Never asks for bytes past the file, because the next frame follows in the same stream. With
    // a buffer of 1,048,576 bytes and a size of 2,500,000, full reads take 1,048,576 twice and
    // then 402,848.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - received, buffer.size()));
    auto got = stream.read_some(buffer.first(wanted));
    if (!got) return failure(got.error());
    if (*got == 0) {
      return failure("connection closed mid-file (" + std::to_string(received) + "/" + std::to_string(size) +
                     " bytes of " + std::string(safe_name) + ")");
    }
    const std::string_view chunk(buffer.data(), *got);
    if (auto written = file.write_all(chunk); !written) return failure(written.error());
    hash.update(chunk);
    received += *got;

    const auto now = Clock::now();
    const auto since_report = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report);
    // The last chunk reports however little time has passed, so the final event shows received
    // equal to size. The speed covers only the bytes since the previous report.
    if (since_report.count() > 99 || received == size) {
      const double speed = static_cast<double>(received - reported) / seconds_since(last_report, now);
      sink.send(server_event::FileProgress{std::string(safe_name), received, size, speed});
      reported = received;
      last_report = now;
    }
  }
  // Closing can reveal a late write error, so it comes before the digest is returned.
  if (auto closed = file.close(); !closed) return failure(closed.error());

  const double seconds = seconds_since(start, Clock::now());
  const double megabytes = static_cast<double>(size) / 1'000'000.0;
  sink.log(std::string(safe_name) + ": " + one_decimal(megabytes) + " MB in " + one_decimal(seconds) + "s (" +
           one_decimal(megabytes / seconds) + " MB/s)");
  return hash.finish_hex();
}

// Only the sender's digest is lower-cased, so the computed one must be lower-case already.
// Comparing sizes first keeps std::equal within both texts.
bool hashes_match(std::string_view sender_hash, std::string_view computed) {
  // Only ASCII letters can lower-case to hexadecimal digits, so ASCII lower-casing is enough.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return sender_hash.size() == computed.size() &&
         std::equal(sender_hash.begin(), sender_hash.end(), computed.begin(),
                    [&](char sent, char ours) { return lower(sent) == ours; });
}

SummaryCheck check_summary(const std::vector<ReceivedFile>& received, const Json& entries) {
  SummaryCheck result;
  if (!entries.is_array()) return result;
  for (const Json& entry : entries) {
    const std::string name = string_member(entry, "name").value_or("");
    const std::string expected = string_member(entry, "sha256").value_or("");
    // Matches the name as the sender wrote it; if a name was stored twice, the first record
    // counts.
    auto first = std::find_if(received.begin(), received.end(),
                              [&](const ReceivedFile& file) { return file.name == name; });
    // A file that has been removed since it was stored counts as failed, even if its digest
    // matches.
    if (first != received.end() && hashes_match(expected, first->sha256) &&
        something_exists_at(first->path)) {
      ++result.verified;
    } else {
      ++result.failed;
      result.mismatched.push_back(name);
    }
  }
  return result;
}

}  // namespace kesto
