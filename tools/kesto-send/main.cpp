// kesto-send: sends files to a KESTO receiver over the LAN, as the phone app does.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "coalescing_stream.h"
#include "command_line.h"
#include "console_report.h"
#include "lan/tcp_stream.h"
#include "outgoing_file.h"
#include "platform/net.h"
#include "sender_session.h"
#include "terminal.h"

namespace {

using namespace kesto::send;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

int fail(const std::string& reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", reason.c_str());
  return EXIT_FAILED;
}

kesto::Result<kesto::TcpStream> connect_to(const CommandLine& command) {
  kesto::platform::ensure_sockets_ready();
  auto socket = kesto::platform::connect_tcp(command.host, command.port);
  if (!socket) {
    return kesto::failure("cannot connect to " + command.host + ":" + std::to_string(command.port) + ": " +
                          socket.error());
  }
  // Small frames wait for answers; holding them back for coalescing only adds latency.
  (void)socket->set_no_delay();
  return kesto::TcpStream(std::move(*socket));
}

// What the batch's failures come to, or nothing when every file checked out.
std::string batch_failure(const BatchResult& batch) {
  if (batch.failed > 0) {
    return std::to_string(batch.failed) + " of " + std::to_string(batch.verified + batch.failed) +
           " files were not verified";
  }
  return "the batch check found " + std::to_string(batch.summary->failed) + " failed files";
}

int send(const CommandLine& command) {
  auto files = describe_files(command.files);
  if (!files) return fail(files.error());
  auto stream = connect_to(command);
  if (!stream) return fail(stream.error());

  ConsoleReport report(stdout, is_terminal(stderr) ? stderr : nullptr);
  const SendRequest request{command.device_name, std::move(*files)};
  CoalescingStream coalesced(*stream);
  auto batch = send_batch(coalesced, request, report);
  report.clear_progress();
  if (!batch) return fail(batch.error());
  std::printf("%s\n", totals_line(*batch).c_str());
  if (!batch->all_verified()) return fail(batch_failure(*batch));
  return 0;
}

int run(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto command = parse_command_line(arguments);
  if (!command) {
    std::fprintf(stderr, "Error: %s\n%s", command.error().c_str(), USAGE);
    return EXIT_USAGE;
  }
  switch (command->action) {
    case Action::ShowHelp:
      std::fputs(USAGE, stdout);
      return 0;
    case Action::ShowVersion:
      std::printf("kesto-send %s\n", KESTO_VERSION);
      return 0;
    case Action::Send:
      break;
  }
  return send(*command);
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  std::fflush(stdout);
  return status;
}
