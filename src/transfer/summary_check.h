// The files stored during one session, and the sender's batch summary checked
// against them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transfer/sha256.h"
#include "transfer/wire_json.h"

namespace kesto {

struct SummaryCheck {
  std::uint64_t verified = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> mismatched;
};

// The files stored during one session, as the summary check reads them. A
// summary entry is checked against the first file stored under its name only,
// so that file is all a name keeps, and only what the check needs: a digest of
// the name as the sender wrote it (a name may be a whole frame long), the hash
// of the content and the name the file was saved under (at most 255 bytes).
// Memory so grows by a bounded amount per distinct name, never with the length
// of what a sender writes.
class ReceivedFiles {
 public:
  // A file stored in the session's folder under `saved_name`, announced as `sender_name`.
  void add(std::string_view sender_name, std::string_view sha256_hex, std::filesystem::path saved_name);

  // Checks the entries of a "SUMMARY" "files" member against the files stored
  // in `folder`: an entry is verified when a file was stored under its name,
  // with its hash (in either letter case), and something is still at its place.
  SummaryCheck check(const Json& entries, const std::filesystem::path& folder) const;

  // Distinct names stored.
  std::size_t size() const { return first_by_name_.size(); }

 private:
  struct Stored {
    std::array<char, 64> sha256{};
    std::filesystem::path saved_name;
  };
  struct DigestHash {
    std::size_t operator()(const Sha256Digest& digest) const {
      std::size_t hash = 0;
      std::memcpy(&hash, digest.data(), sizeof hash);  // the digest's bytes are already uniform
      return hash;
    }
  };

  std::unordered_map<Sha256Digest, Stored, DigestHash> first_by_name_;
};

}  // namespace kesto
