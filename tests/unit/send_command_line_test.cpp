/*
 * Feeds argument lists to parse_command_line and compares either the parsed command or the exact
 * error text that comes back. The lists start at the first real argument, without a program name.
 * A result is asserted to hold a command, or an error, before its contents are read, because a
 * failed ASSERT leaves the test at once. parse_endpoint is also tested directly, with the default
 * port passed in by the caller.
 */
#include <gtest/gtest.h>

#include <vector>

#include "command_line.h"

namespace kesto::send {
namespace {

TEST(ParseCommandLine, ReadsTheReceiverTheNameAndTheFiles) {
  // The option with its value sits between two files, so the order of the files must survive an
  // option in the middle.
  const std::vector<std::string_view> arguments = {"192.168.1.5:6000", "a.jpg", "--name", "Pia's phone",
                                                   "b.mov"};
  auto command = parse_command_line(arguments);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->action, Action::Send);
  EXPECT_EQ(command->host, "192.168.1.5");
  EXPECT_EQ(command->port, 6000);
  EXPECT_EQ(command->device_name, "Pia's phone");
  EXPECT_EQ(command->files, (std::vector<std::filesystem::path>{"a.jpg", "b.mov"}));
}

TEST(ParseCommandLine, FillsInTheDefaults) {
  // A bare "--" ends the options. The "--name" after it is therefore a file to send, not an option
  // that lacks its value.
  const std::vector<std::string_view> arguments = {"desk.local", "--", "--name"};
  auto command = parse_command_line(arguments);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->host, "desk.local");
  EXPECT_EQ(command->port, 5960);
  EXPECT_EQ(command->device_name, "kesto-send");
  EXPECT_EQ(command->files, (std::vector<std::filesystem::path>{"--name"}));
}

TEST(ParseCommandLine, FindsTheReceiverByNameWithTo) {
  // With --to no plain argument is taken as the address, so "a.jpg" is already the first file and
  // host stays empty.
  const std::vector<std::string_view> arguments = {"--to", "Office PC", "a.jpg", "b.mov"};
  auto command = parse_command_line(arguments);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->action, Action::Send);
  EXPECT_EQ(command->receiver_name, "Office PC");
  EXPECT_EQ(command->host, "");
  EXPECT_EQ(command->files, (std::vector<std::filesystem::path>{"a.jpg", "b.mov"}));
}

TEST(ParseCommandLine, ListsWithList) {
  const std::vector<std::string_view> arguments = {"--list"};
  auto command = parse_command_line(arguments);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->action, Action::List);
}

TEST(ParseCommandLine, HelpAndVersionNeedNothingElse) {
  struct Case {
    std::vector<std::string_view> arguments;
    Action action;
  };
  // The last row has an address but no files, which is an error elsewhere; --version still wins.
  const Case cases[] = {
      {{"--help"}, Action::ShowHelp},
      {{"-h", "--bogus"}, Action::ShowHelp},  // what follows is not read
      {{"127.0.0.1", "--version"}, Action::ShowVersion},
  };
  for (const auto& [arguments, action] : cases) {
    auto command = parse_command_line(arguments);
    ASSERT_TRUE(command) << arguments.front() << ": " << command.error();
    EXPECT_EQ(command->action, action) << arguments.front();
  }
}

TEST(ParseCommandLine, SaysWhatIsWrong) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string error;
  };
  // Ports 0 and 65536 lie just outside the range 1 to 65535. A colon with nothing after it is an
  // error and does not fall back to the default, and "59x" shows that digits followed by other
  // characters are not cut down to 59. A lone "--to" at the end is reported before the missing
  // files are.
  const Case cases[] = {
      {{}, "no receiver address given"},
      {{"127.0.0.1"}, "no files given"},
      {{"127.0.0.1", "a.jpg", "--name"}, "--name needs a value"},
      {{"127.0.0.1", "--list"}, "--list takes nothing else"},
      {{"--list", "--to", "Desk"}, "--list takes nothing else"},
      {{"--to", "Desk"}, "no files given"},
      {{"a.jpg", "--to"}, "--to needs a receiver name"},
      {{"127.0.0.1", "a.jpg", "--bogus"}, "unknown option --bogus"},
      {{"127.0.0.1:0", "a.jpg"}, "invalid port in 127.0.0.1:0"},
      {{"127.0.0.1:65536", "a.jpg"}, "invalid port in 127.0.0.1:65536"},
      {{"127.0.0.1:", "a.jpg"}, "invalid port in 127.0.0.1:"},
      {{"127.0.0.1:59x", "a.jpg"}, "invalid port in 127.0.0.1:59x"},
      {{":5960", "a.jpg"}, "invalid address :5960"},
      {{"[::1", "a.jpg"}, "invalid address [::1"},
  };
  for (const auto& [arguments, error] : cases) {
    auto command = parse_command_line(arguments);
    ASSERT_FALSE(command) << arguments.front();
    EXPECT_EQ(command.error(), error);
  }
}

TEST(ParseEndpoint, AcceptsNamesAndBothAddressFamilies) {
  struct Case {
    std::string_view text;
    std::string host;
    std::uint16_t port;
  };
  // Ports 1 and 65535 are the two ends of the valid range. Brackets are removed from the host, and
  // a port is read after the closing one; without a port the 5960 passed below applies.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 5960},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"desk.local:65535", "desk.local", 65535},
      {"[::1]", "::1", 5960},
      {"[::1]:7000", "::1", 7000},
      {"fe80::1", "fe80::1", 5960},  // several colons: an IPv6 address without brackets
  };
  for (const auto& [text, host, port] : cases) {
    auto endpoint = parse_endpoint(text, 5960);
    ASSERT_TRUE(endpoint) << text << ": " << endpoint.error();
    EXPECT_EQ(endpoint->host, host) << text;
    EXPECT_EQ(endpoint->port, port) << text;
  }
}

}  // namespace
}  // namespace kesto::send
