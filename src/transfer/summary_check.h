// The files stored during one session, and the sender's batch summary checked
// against them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "transfer/wire_json.h"

namespace kesto {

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

// Checks the entries of a "SUMMARY" "files" member against the files stored
// in this session.
SummaryCheck check_summary(const std::vector<ReceivedFile>& received, const Json& entries);

}  // namespace kesto
