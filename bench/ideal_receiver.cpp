// ideal_receiver: the least a receiver can do and still satisfy kesto-send, as
// the yardstick for transfer_bench.py. Content goes socket -> SHA-256 -> file
// under its final name through one reused 1 MiB buffer; no events, no
// temporary names, no free-space query, one connection at a time.
//
// Usage: ideal_receiver PORT DEST
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lan/tcp_stream.h"
#include "platform/net.h"
#include "transfer/file_names.h"
#include "transfer/frames.h"

namespace {

using kesto::Json;
using kesto::Result;

constexpr std::size_t BUFFER_SIZE = 1 << 20;

// Lets unique_ptr release the OpenSSL context, so the early error returns in receive_content free
// it too.
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Owns one file descriptor for the length of a scope. Copying is deleted because two owners would
// close the same number twice, and the second close could hit a descriptor opened since.
class OutputFile {
 public:
  // O_TRUNC empties a file that already has this name, so a repeated name replaces the earlier
  // content. A failed open leaves a negative fd_, which callers must rule out with is_open()
  // before writing.
  explicit OutputFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool is_open() const { return fd_ >= 0; }
  // One write() may take fewer bytes than it was given, so the loop moves on by what was taken
  // until nothing is left. On false, part of the data may already be in the file.
  bool write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written <= 0) return false;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

 private:
  int fd_;
};

// High four bits first, so the byte 0xAF becomes "af". The digits are lower case, which the
// comparison in serve() relies on.
std::string hex(const unsigned char* bytes, unsigned int count) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < count; ++i) {
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0x0F];
  }
  return text;
}

// Streams `size` content bytes into `path`; returns the content's hash.
Result<std::string> receive_content(kesto::ByteStream& stream, const std::filesystem::path& path,
                                    std::uint64_t size, std::vector<char>& buffer) {
  OutputFile file(path);
  if (!file.is_open()) return kesto::failure("cannot create " + path.string());
  Digest digest(EVP_MD_CTX_new());
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  while (size > 0) {
    // Capped by what is left of this file, so a read can't swallow the start of the frame that
    // follows the content. With the 1,048,576-byte buffer, 2,500,000 bytes need at least three
    // reads, the last of at most 402,848. The minimum is taken in 64 bits, before narrowing.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    auto got = stream.read_some(std::span(buffer.data(), wanted));
    if (!got) return kesto::failure(got.error());
    // Zero bytes means the peer closed while content was still due. The part already written stays
    // on disk under the final name.
    if (*got == 0) return kesto::failure("connection closed mid-file");
    EVP_DigestUpdate(digest.get(), buffer.data(), *got);
    if (!file.write_all(buffer.data(), *got)) return kesto::failure("cannot write " + path.string());
    size -= *got;
  }
  // Sized for the largest digest OpenSSL offers; SHA-256 fills 32 bytes, which hex() turns into 64
  // digits.
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), value, &length);
  return hex(value, length);
}

std::string lower_case(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// One conversation, "HELLO" to "BYE"; any surprise just ends it.
Result<void> serve(kesto::ByteStream& stream, const std::filesystem::path& dest, std::vector<char>& buffer) {
  // Only has to arrive as a readable frame; its type and members are not looked at.
  auto hello = kesto::read_frame(stream);
  if (!hello) return kesto::failure(hello.error());
  const Json welcome = {
      {"dest", dest.string()}, {"free_bytes", 0}, {"name", "ideal"}, {"t", "WELCOME"}, {"v", 1}};
  if (auto written = kesto::write_frame(stream, welcome); !written) return written;
  for (;;) {
    auto message = kesto::read_frame(stream);
    if (!message) return kesto::failure(message.error());
    const std::string type = kesto::string_member(*message, "t").value_or("");
    if (type == "FILE") {
      const auto path = dest / kesto::sanitize_file_name(kesto::string_member(*message, "name").value_or(""));
      const auto size = kesto::non_negative_integer_member(*message, "size").value_or(0);
      // Sent before the file is opened, so a sender learns of a path that can't be created only
      // when the connection closes.
      if (auto written = kesto::write_frame(stream, Json{{"t", "READY"}}); !written) return written;
      auto computed = receive_content(stream, path, size, buffer);
      if (!computed) return kesto::failure(computed.error());
      auto verify = kesto::read_frame(stream);
      if (!verify) return kesto::failure(verify.error());
      // A mismatch does not end the conversation: the sender gets ok false with the computed hash,
      // and the loop waits for its next message.
      const bool ok = lower_case(kesto::string_member(*verify, "sha256").value_or("")) == *computed;
      const Json result = {{"ok", ok}, {"sha256", *computed}, {"t", "RESULT"}};
      if (auto written = kesto::write_frame(stream, result); !written) return written;
    } else if (type == "SUMMARY") {
      const Json files = message->value("files", Json::array());
      const Json ack = {{"failed", 0},
                        {"mismatch", Json::array()},
                        {"ok", true},
                        {"t", "SUMMARY_ACK"},
                        {"verified", files.is_array() ? files.size() : 0}};
      if (auto written = kesto::write_frame(stream, ack); !written) return written;
    } else {
      return {};  // "BYE", or anything this receiver does not know
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: ideal_receiver PORT DEST\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::filesystem::path dest = argv[2];
  auto listener = kesto::platform::listen_tcp(port, 16);
  if (!listener) {
    std::fprintf(stderr, "Error: cannot listen on port %u: %s\n", unsigned{port}, listener.error().c_str());
    return 1;
  }
  std::printf("listening on %u\n", unsigned{port});
  // Output to a pipe is block buffered, so without the flush a script waiting for this line would
  // not see it while the accept loop runs.
  std::fflush(stdout);

  // Allocated once and lent to each conversation in turn, which works because the next connection
  // is accepted only after serve() returns.
  std::vector<char> buffer(BUFFER_SIZE);
  for (;;) {
    auto connection = kesto::platform::accept_connection(*listener);
    if (!connection) continue;
    (void)connection->socket.set_no_delay();
    kesto::TcpStream stream(std::move(connection->socket));
    if (auto served = serve(stream, dest, buffer); !served) {
      std::fprintf(stderr, "session: %s\n", served.error().c_str());
    }
  }
}
