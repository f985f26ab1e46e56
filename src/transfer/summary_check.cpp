#include "transfer/summary_check.h"

#include <algorithm>
#include <system_error>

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

SummaryCheck check_summary(const std::vector<ReceivedFile>& received, const Json& entries) {
  SummaryCheck result;
  if (!entries.is_array()) return result;
  for (const Json& entry : entries) {
    const std::string name = string_member(entry, "name").value_or("");
    const std::string expected = string_member(entry, "sha256").value_or("");
    auto first = std::find_if(received.begin(), received.end(),
                              [&](const ReceivedFile& file) { return file.name == name; });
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
