/*
 * Turns the program's arguments into a CommandLine, or into a one-line failure. One pass over the
 * arguments sorts options from positional ones; only after it are the positional ones given a
 * meaning, because that depends on whether --list or --to appeared anywhere. Without --to the
 * first positional goes through parse_endpoint for host and port, and what is left becomes the
 * file list.
 */
#include "command_line.h"

#include <charconv>
#include <optional>

#include "lan/lan_listener.h"
#include "platform/fs.h"

namespace kesto::send {

const char* const USAGE =
    "Usage: kesto-send HOST[:PORT] [--name DEVICE] FILE...\n"
    "       kesto-send --to RECEIVER [--name DEVICE] FILE...\n"
    "       kesto-send --list\n"
    "\n"
    "Sends files to a KESTO receiver the way the phone app does, and checks\n"
    "that each one arrived intact.\n"
    "\n"
    "  HOST[:PORT]    the receiver's address; PORT defaults to 5960\n"
    "  --to RECEIVER  find the receiver on the local network by its name\n"
    "  --list         list the receivers on the local network\n"
    "  --name DEVICE  the device name the receiver shows (default: kesto-send)\n"
    "  --help         show this help\n"
    "  --version      show the version\n"
    "\n"
    "Exit status 0 when every file was verified by the receiver.\n";

namespace {

// Accepts decimal digits only, from 1 to 65535. from_chars skips no spaces and takes no plus sign,
// and for an unsigned type no minus either; the check of end rejects trailing text such as "80x".
// Empty text and numbers too big for unsigned come back as errors.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view text, std::uint16_t default_port) {
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return failure("invalid address " + std::string(text));
    // For "[::1]:5960" close is 4, so the host is the 3 characters "::1" and rest is ":5960".
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return failure("invalid address " + std::string(text));
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // Reached with exactly one colon. "::1" has more, so it skips this branch and stays whole as
    // the host with the default port.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return failure("invalid address " + std::string(text));
  // A missing port differs from an empty one: "host" gets the default, while "host:" has a port of
  // no digits and fails in parse_port.
  if (!port) return Endpoint{std::string(host), default_port};
  const auto number = parse_port(*port);
  if (!number) return failure("invalid port in " + std::string(text));
  return Endpoint{std::string(host), *number};
}

Result<CommandLine> parse_command_line(std::span<const std::string_view> arguments) {
  CommandLine command;
  std::vector<std::string_view> positional;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // A lone "-" counts as positional, not as an option.
    if (options_ended || !argument.starts_with('-') || argument == "-") {
      positional.push_back(argument);
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "--help" || argument == "-h") {
      command.action = Action::ShowHelp;
      // Returns at once, so help works even without an address or files, and arguments after it
      // are not checked.
      return command;
    } else if (argument == "--version") {
      command.action = Action::ShowVersion;
      return command;
    } else if (argument == "--name") {
      if (i + 1 == arguments.size()) return failure("--name needs a value");
      // The next argument is taken as the value whatever it looks like, even with a leading dash.
      // The increment keeps the loop from reading it again as an option or a file.
      command.device_name = arguments[++i];
    } else if (argument == "--to") {
      if (i + 1 == arguments.size()) return failure("--to needs a receiver name");
      command.receiver_name = arguments[++i];
    } else if (argument == "--list") {
      command.action = Action::List;
    } else {
      return failure("unknown option " + std::string(argument));
    }
  }
  // Checked after the loop so that --list conflicts with a file or --to on either side of it.
  if (command.action == Action::List) {
    if (!positional.empty() || !command.receiver_name.empty()) return failure("--list takes nothing else");
    return command;
  }
  std::span<const std::string_view> files(positional);
  // An empty receiver_name means that no receiver was named, so the first positional must be the
  // address.
  if (command.receiver_name.empty()) {
    if (positional.empty()) return failure("no receiver address given");
    auto endpoint = parse_endpoint(positional.front(), LISTEN_PORT);
    if (!endpoint) return failure(endpoint.error());
    command.host = std::move(endpoint->host);
    command.port = endpoint->port;
    files = files.subspan(1);
  }
  if (files.empty()) return failure("no files given");
  for (const auto& file : files) command.files.push_back(platform::path_from_text(file));
  return command;
}

}  // namespace kesto::send
