// The arguments of kesto-send.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kesto::send {

inline constexpr std::string_view DEFAULT_DEVICE_NAME = "kesto-send";

enum class Action { Send, List, ShowHelp, ShowVersion };

struct CommandLine {
  Action action = Action::Send;
  std::string host;
  std::uint16_t port = 0;
  std::string receiver_name;  // with --to: found on the network instead of host and port
  std::string device_name{DEFAULT_DEVICE_NAME};
  std::vector<std::filesystem::path> files;
};

extern const char* const USAGE;

// Options may stand anywhere; the first other argument is HOST[:PORT], the
// rest are files (all of them with --to). After "--" everything is a file. A
// failure is one line that tells what is wrong with the arguments.
[[nodiscard]] Result<CommandLine> parse_command_line(std::span<const std::string_view> arguments);

// "host", "host:port", "[v6 address]" or "[v6 address]:port"; a bare address
// with several colons is taken whole as an IPv6 address.
struct Endpoint {
  std::string host;
  std::uint16_t port;
};
[[nodiscard]] Result<Endpoint> parse_endpoint(std::string_view text, std::uint16_t default_port);

}  // namespace kesto::send
