/*
 * Remembers the stored files by the SHA-256 of the sender's name, a key of fixed size however long
 * the name is, and checks the sender's closing list against them. An entry passes when its name is
 * known, its digest matches and something still exists under the saved name.
 */
#include "transfer/summary_check.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "transfer/file_content.h"

namespace kesto {

namespace {

// Whether anything, even a folder or a dangling link, is at the path.
bool something_exists_at(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found &&
         !error;
}

}  // namespace

void ReceivedFiles::add(std::string_view sender_name, std::string_view sha256_hex,
                        std::filesystem::path saved_name) {
  // The first file stored under a name keeps its record; later ones change nothing.
  const auto [stored, added] = first_by_name_.try_emplace(sha256_digest(sender_name));
  if (!added) return;
  // The smaller length bounds the copy, so neither side is overrun.
  std::copy_n(sha256_hex.begin(), std::min(sha256_hex.size(), stored->second.sha256.size()),
              stored->second.sha256.begin());
  stored->second.saved_name = std::move(saved_name);
}

SummaryCheck ReceivedFiles::check(const Json& entries, const std::filesystem::path& folder) const {
  SummaryCheck result;
  if (!entries.is_array()) return result;
  // Repeated entries are counted each time, and one without a digest fails.
  for (const Json& entry : entries) {
    const std::string name = string_member(entry, "name").value_or("");
    const std::string expected = string_member(entry, "sha256").value_or("");
    const auto stored = first_by_name_.find(sha256_digest(name));
    if (stored != first_by_name_.end() &&
        hashes_match(expected,
                     std::string_view(stored->second.sha256.data(), stored->second.sha256.size())) &&
        something_exists_at(folder / stored->second.saved_name)) {
      ++result.verified;
    } else {
      ++result.failed;
      result.mismatched.push_back(name);
    }
  }
  return result;
}

}  // namespace kesto
