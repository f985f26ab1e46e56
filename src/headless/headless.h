// The receiver without a window: the same application, its events printed one
// line each until SIGINT or SIGTERM.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kesto {

struct HeadlessOptions {
  bool json = false;
  std::optional<std::string> device_name;
  std::optional<std::filesystem::path> dest;
};

// Returns the process exit status: 0 after a stop request, 1 when the port cannot be bound.
int run_headless(const HeadlessOptions& options);

}  // namespace kesto
