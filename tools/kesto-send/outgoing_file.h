// A file on this machine as the sender announces it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace kesto::send {

struct OutgoingFile {
  std::filesystem::path path;
  std::string name;  // the base name, as UTF-8, sent in "FILE"
  std::string kind;
  std::uint64_t size = 0;
};

// Looks at every path before anything is sent, so that a missing or unreadable
// file stops the run before a connection is made.
[[nodiscard]] Result<std::vector<OutgoingFile>> describe_files(std::span<const std::filesystem::path> paths);

}  // namespace kesto::send
