// Sealing and opening 1 MiB tunnel records in one process: the bare AEAD
// calls, and the same through the Tunnel's write and read paths over a
// connection that keeps nothing (writes) or replays one sealed record (reads).
// Prints one line per case: "<case> <MB/s>" with 1 MB = 1,000,000 bytes.
//
//   tunnel_records_bench [--mib N]   (default 512 records of 1 MiB per case)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "relay/tunnel.h"

namespace kesto {
namespace {

using Clock = std::chrono::steady_clock;

SecretKey bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return SecretKey(bytes);
}

// Sends go nowhere; every receive hands out the next record sealed by the phone.
class ReplayConnection final : public RelayConnection {
 public:
  explicit ReplayConnection(std::function<std::string(std::uint64_t)> record) : record_(std::move(record)) {}
  Result<void> send_binary(std::string_view) override { return {}; }
  Result<RelayMessage> receive(std::size_t) override {
    return RelayMessage{RelayMessageKind::Binary, record_(next_++)};
  }
  void cancel() override {}
  void close() override {}

 private:
  std::function<std::string(std::uint64_t)> record_;
  std::uint64_t next_ = 0;
};

void report(const char* name, std::size_t records, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("%s %.1f\n", name, static_cast<double>(records * MAX_RECORD_PLAINTEXT) / seconds / 1e6);
}

int run(std::size_t records) {
  const SecretKey key = bench_key();
  const std::string plaintext(MAX_RECORD_PLAINTEXT, 'p');

  // Sealed and opened in place, one buffer back and forth, as the tunnel does.
  std::string record = plaintext;
  Clock::duration sealing{}, opening{};
  for (std::size_t i = 0; i < records; ++i) {
    const RecordNonce nonce = record_nonce(PHONE_TO_RECEIVER, i);
    auto start = Clock::now();
    if (!aead_seal_in_place(key.view(), nonce, {}, record)) return std::fprintf(stderr, "seal failed\n"), 2;
    auto middle = Clock::now();
    if (!aead_open_in_place(key.view(), nonce, {}, record)) return std::fprintf(stderr, "open failed\n"), 2;
    sealing += middle - start;
    opening += Clock::now() - middle;
  }
  report("seal", records, sealing);
  report("open", records, opening);

  {
    Tunnel tunnel(std::make_unique<ReplayConnection>([](std::uint64_t) { return std::string(); }),
                  bench_key());
    auto start = Clock::now();
    for (std::size_t i = 0; i < records; ++i) {
      if (!tunnel.write_all(plaintext)) return std::fprintf(stderr, "tunnel write failed\n"), 2;
    }
    report("tunnel-write", records, Clock::now() - start);
  }

  // The phone's records are sealed beforehand so that only the reading is timed.
  std::vector<std::string> phone_records;
  const std::size_t distinct = std::min<std::size_t>(records, 64);
  for (std::size_t i = 0; i < distinct; ++i) {
    auto sealed = aead_seal(key.view(), record_nonce(PHONE_TO_RECEIVER, i), {}, plaintext);
    if (!sealed) return 2;
    phone_records.push_back(std::move(*sealed));
  }
  std::size_t reads = 0;
  {
    // A fresh tunnel per pass: its counters start again at the sealed records' first.
    const std::size_t passes = records / distinct;
    auto start = Clock::now();
    std::string buffer(MAX_RECORD_PLAINTEXT, '\0');
    for (std::size_t pass = 0; pass < passes; ++pass) {
      Tunnel tunnel(std::make_unique<ReplayConnection>([&phone_records](std::uint64_t n) {
                      return phone_records[static_cast<std::size_t>(n)];
                    }),
                    bench_key());
      for (std::size_t i = 0; i < distinct; ++i) {
        auto got = tunnel.read_some(buffer);
        if (!got || *got != MAX_RECORD_PLAINTEXT) return std::fprintf(stderr, "tunnel read failed\n"), 2;
        ++reads;
      }
    }
    report("tunnel-read", reads, Clock::now() - start);
  }
  return 0;
}

}  // namespace
}  // namespace kesto

int main(int argc, char** argv) {
  std::size_t records = 512;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) records = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (records == 0) records = 1;
  return kesto::run(records);
}
