/*
 * Moves a file from the connection to disk in one loop: each chunk is read into the caller's
 * buffer, written, then hashed, so the digest covers just what the file accepted. A failed read,
 * write or close ends the transfer with an error instead of a digest. The digest comes out in
 * lower case, the form hashes_match expects as its second argument.
 */
#include "transfer/file_content.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "transfer/sha256.h"

namespace kesto {

namespace {

using Clock = std::chrono::steady_clock;

std::string one_decimal(double value) {
  char text[64];
  auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
  return std::string(text, end);
}

double seconds_since(Clock::time_point start, Clock::time_point now) {
  // The floor of one millisecond keeps the speed divisions finite when both times are equal.
  return std::max(std::chrono::duration<double>(now - start).count(), 0.001);
}

}  // namespace

Result<std::string> receive_file_content(ByteStream& stream, platform::WriteFile& file, std::uint64_t size,
                                         std::string_view safe_name, std::span<char> buffer,
                                         const EventSink& sink) {
  Sha256 hash;
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  const auto start = Clock::now();
  auto last_report = start;

  while (received < size) {
    // Capped at what the file still lacks, so bytes that follow it stay in the stream. The minimum
    // is taken in 64 bits, before narrowing.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - received, buffer.size()));
    auto got = stream.read_some(buffer.first(wanted));
    if (!got) return failure(got.error());
    if (*got == 0) {
      return failure("connection closed mid-file (" + std::to_string(received) + "/" + std::to_string(size) +
                     " bytes of " + std::string(safe_name) + ")");
    }
    const std::string_view chunk(buffer.data(), *got);
    if (auto written = file.write_all(chunk); !written) return failure(written.error());
    hash.update(chunk);
    received += *got;

    const auto now = Clock::now();
    const auto since_report = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report);
    // The last chunk reports even within 100 ms, so a non-empty file's progress ends at its full
    // size.
    if (since_report.count() > 99 || received == size) {
      const double speed = static_cast<double>(received - reported) / seconds_since(last_report, now);
      sink.send(server_event::FileProgress{std::string(safe_name), received, size, speed});
      reported = received;
      last_report = now;
    }
  }
  if (auto closed = file.close(); !closed) return failure(closed.error());

  const double seconds = seconds_since(start, Clock::now());
  // Decimal megabytes: 3,000,000 bytes in 2 seconds log as "3.0 MB in 2.0s (1.5 MB/s)".
  const double megabytes = static_cast<double>(size) / 1'000'000.0;
  sink.log(std::string(safe_name) + ": " + one_decimal(megabytes) + " MB in " + one_decimal(seconds) + "s (" +
           one_decimal(megabytes / seconds) + " MB/s)");
  return hash.finish_hex();
}

bool hashes_match(std::string_view sender_hash, std::string_view computed) {
  // Only ASCII letters can lower-case to hexadecimal digits, so ASCII lower-casing is enough.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Sizes are compared first because std::equal reads as many characters from computed as
  // sender_hash has.
  return sender_hash.size() == computed.size() &&
         std::equal(sender_hash.begin(), sender_hash.end(), computed.begin(),
                    [&](char sent, char ours) { return lower(sent) == ours; });
}

}  // namespace kesto
