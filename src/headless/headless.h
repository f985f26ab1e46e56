// The receiver without a window: the same application, its events printed one
// line each until SIGINT or SIGTERM.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kesto {

// One internet-mode attempt started with the run (--tolvar). Server and e-mail default to the settings.
struct TolvarStart {
  bool create_account = false;
  std::optional<std::string> server;
  std::optional<std::string> email;
};

struct HeadlessOptions {
  bool json = false;
  std::optional<std::string> device_name;
  std::optional<std::filesystem::path> dest;
  std::optional<TolvarStart> tolvar;
};

// Where the password of a --tolvar run comes from when there is no terminal to ask on.
inline constexpr const char* PASSWORD_VARIABLE = "KESTO_TOLVAR_PASSWORD";

// Returns the process exit status: 0 after a stop request, 1 when the port cannot be bound, 2 when
// --tolvar lacks a server, an e-mail address or a password.
int run_headless(const HeadlessOptions& options);

}  // namespace kesto
