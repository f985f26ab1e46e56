// The relay WebSocket client alone: full tunnel records (1 MiB + 16 bytes)
// sent to and received from a WebSocket server on the loopback interface in
// the same process, over ws:// and over wss:// (a test authority made here).
// Prints one line per case: "<case> <MB/s>" with 1 MB = 1,000,000 bytes. The
// server runs on a thread of this process, so the figures are for both ends
// sharing the machine.
//
//   relay_websocket_bench [--records N]   (default 256 per case)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "relay/tunnel_crypto.h"
#include "relay/websocket_connection.h"
#include "support/loopback_websocket_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace kesto {
namespace {

using Clock = std::chrono::steady_clock;
using testing::LoopbackWebSocketServer;
using testing::ServerMessage;
using testing::ServerPeer;

void report(const std::string& name, std::size_t records, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("%s %.1f\n", name.c_str(), static_cast<double>(records * MAX_RECORD_MESSAGE) / seconds / 1e6);
}

// The server takes `records` messages and answers "done", then sends as many
// and waits for the client to go.
int run_case(const std::string& name, std::size_t records, SSL_CTX* tls) {
  const std::string record(MAX_RECORD_MESSAGE, 'r');
  LoopbackWebSocketServer server(
      [&](ServerPeer& peer) {
        for (std::size_t i = 0; i < records; ++i) {
          if (peer.read().kind != ServerMessage::Binary) return;
        }
        peer.send_text("done");
        for (std::size_t i = 0; i < records; ++i) peer.send_binary(record);
        peer.read_until_closed();
      },
      tls);
  auto connection = connect_relay(server.url("/bench"));
  if (!connection) return std::fprintf(stderr, "%s: %s\n", name.c_str(), connection.error().c_str()), 2;

  auto start = Clock::now();
  for (std::size_t i = 0; i < records; ++i) {
    if (auto sent = (*connection)->send_binary(record); !sent) {
      return std::fprintf(stderr, "%s: %s\n", name.c_str(), sent.error().c_str()), 2;
    }
  }
  auto done = (*connection)->receive(MAX_RECORD_MESSAGE);
  if (!done || done->kind != RelayMessageKind::Text)
    return std::fprintf(stderr, "%s: no answer\n", name.c_str()), 2;
  report(name + "-send", records, Clock::now() - start);

  start = Clock::now();
  for (std::size_t i = 0; i < records; ++i) {
    auto got = (*connection)->receive(MAX_RECORD_MESSAGE);
    if (!got || got->kind != RelayMessageKind::Binary || got->data.size() != MAX_RECORD_MESSAGE) {
      return std::fprintf(stderr, "%s: receive failed\n", name.c_str()), 2;
    }
  }
  report(name + "-receive", records, Clock::now() - start);
  connection->reset();
  return 0;
}

int run(std::size_t records) {
  if (int status = run_case("ws", records, nullptr); status != 0) return status;
  testing::TestAuthority authority;
  testing::TempDir folder;
  folder.write("ca.pem", authority.certificate_pem());
  testing::ScopedEnv ca_file("KESTO_CA_FILE", (folder / "ca.pem").c_str());
  auto tls = authority.server("IP:127.0.0.1");
  return run_case("wss", records, tls.get());
}

}  // namespace
}  // namespace kesto

int main(int argc, char** argv) {
  std::size_t records = 256;
  if (argc == 3 && std::strcmp(argv[1], "--records") == 0) {
    records = std::strtoull(argv[2], nullptr, 10);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: relay_websocket_bench [--records N]\n");
    return 2;
  }
  try {
    return kesto::run(records == 0 ? 1 : records);
  } catch (const std::exception& thrown) {
    std::fprintf(stderr, "relay_websocket_bench: %s\n", thrown.what());
    return 2;
  }
}
