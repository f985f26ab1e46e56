// kesto-send: sends files to a KESTO receiver over the LAN, as the phone app does.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "coalescing_stream.h"
#include "command_line.h"
#include "console_report.h"
#include "lan/service_browser.h"
#include "lan/tcp_stream.h"
#include "outgoing_file.h"
#include "platform/net.h"
#include "relay/crypto_setup.h"
#include "sender_session.h"
#include "terminal.h"

namespace {

using namespace kesto::send;

// The exit status is 0 for success, 1 when the work itself failed and 2 when the arguments were
// wrong.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Long enough for every receiver on the LAN to answer the first queries.
constexpr std::chrono::seconds BROWSE_TIME{3};

int fail(const std::string& reason) {
  // stdout may be buffered, so it is flushed first to make the error appear after the lines
  // printed before it.
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", reason.c_str());
  return EXIT_FAILED;
}

kesto::Result<kesto::platform::Socket> connect_to(const std::string& host, std::uint16_t port) {
  // Must come before connect_tcp, which needs the platform's sockets set up.
  kesto::platform::ensure_sockets_ready();
  auto socket = kesto::platform::connect_tcp(host, port);
  if (!socket)
    return kesto::failure("cannot connect to " + host + ":" + std::to_string(port) + ": " + socket.error());
  // Small frames wait for answers; holding them back for coalescing only adds latency.
  (void)socket->set_no_delay();
  return socket;
}

// The receiver named on the command line, found on the network and reached at
// the first of its addresses that answers.
kesto::Result<kesto::platform::Socket> connect_by_name(const std::string& name) {
  auto receivers = kesto::browse_receivers(BROWSE_TIME);
  if (!receivers) return kesto::failure("cannot look for receivers: " + receivers.error());
  const auto receiver = kesto::find_receiver(*receivers, name);
  if (!receiver) return kesto::failure("no receiver named " + name + " found on the network");
  std::string tried;
  // Addresses are tried in the order announced, and the first connection wins. Each failure
  // replaces the one before, so the error reported is that of the last address.
  for (const auto& address : receiver->addresses) {
    auto socket = connect_to(address, receiver->port);
    if (socket) {
      std::printf("Sending to %s at %s port %u\n", receiver->name.c_str(), address.c_str(),
                  unsigned{receiver->port});
      return socket;
    }
    tried = socket.error();
  }
  // tried is empty only if the loop had no address to try, since a failure from connect_to always
  // carries text.
  return kesto::failure(tried.empty() ? "receiver " + name + " announces no address" : tried);
}

int list() {
  auto receivers = kesto::browse_receivers(BROWSE_TIME);
  if (!receivers) return fail("cannot look for receivers: " + receivers.error());
  // Finding nobody counts as a failure, so a script can tell it from a list by the exit status.
  if (receivers->empty()) return fail("no receivers found on the network");
  for (const auto& receiver : *receivers) std::printf("%s\n", kesto::receiver_line(receiver).c_str());
  return 0;
}

// What the batch's failures come to, or nothing when every file checked out.
std::string batch_failure(const BatchResult& batch) {
  // Failed files take precedence over the batch check. With 3 verified and 1 failed this reads "1
  // of 4 files were not verified".
  if (batch.failed > 0) {
    return std::to_string(batch.failed) + " of " + std::to_string(batch.verified + batch.failed) +
           " files were not verified";
  }
  // Reads the summary without a check: call this only for a batch that is not all verified, where
  // a count of no failed files leaves the summary as the cause.
  return "the batch check found " + std::to_string(batch.summary->failed) + " failed files";
}

int send(const CommandLine& command) {
  // Done before connecting, so a file that cannot be described ends the run without touching the
  // network.
  auto files = describe_files(command.files);
  if (!files) return fail(files.error());
  auto socket = command.receiver_name.empty() ? connect_to(command.host, command.port)
                                              : connect_by_name(command.receiver_name);
  if (!socket) return fail(socket.error());
  kesto::TcpStream stream(std::move(*socket));

  // Progress goes to stderr only when that is a terminal; a redirected stderr gets no escape
  // codes, and stdout keeps just the lasting lines.
  ConsoleReport report(stdout, is_terminal(stderr) ? stderr : nullptr);
  const SendRequest request{command.device_name, std::move(*files)};
  // Holds a reference to stream, so stream must be declared first and outlive it.
  CoalescingStream coalesced(stream);
  auto batch = send_batch(coalesced, request, report);
  // Before the error check, so that neither the error nor the totals land on a leftover progress
  // line.
  report.clear_progress();
  if (!batch) return fail(batch.error());
  std::printf("%s\n", totals_line(*batch).c_str());
  // The totals are already out by now, so a batch with failures shows both its counts and the
  // reason for exit status 1.
  if (!batch->all_verified()) return fail(batch_failure(*batch));
  return 0;
}

int run(int argc, char** argv) {
  // Skips the program name. The views point into argv, which lasts as long as the program.
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto command = parse_command_line(arguments);
  if (!command) {
    // Only argument errors bring the usage text with them; later failures go through fail and
    // print one line.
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
    case Action::List:
      return list();
    case Action::Send:
      break;
  }
  return send(*command);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before anything else, so the crypto library is ready whichever action follows.
  kesto::set_up_crypto_library();
  const int status = run(argc, argv);
  std::fflush(stdout);
  return status;
}
