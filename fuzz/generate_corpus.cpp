// Writes the seed inputs that are too large to commit: frames nested as deep as
// the frame limit allows, the shape that breaks any recursion over peer data;
// and those that depend on the tunnel's fixed session key: records sealed as
// the phone seals them, whole and spoiled.
// Usage: fuzz_corpus_generator OUTPUT_FOLDER
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "relay/tunnel_crypto.h"
#include "relay_script.h"
#include "tunnel_fixture.h"

namespace {

constexpr std::size_t MAX_FRAME_LENGTH = 65536;

std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string bytes = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  return bytes + body;
}

// `{"<key>":[[[...]]]}` filling one whole frame, with `before` members first.
std::string deepest_message(const std::string& before, const std::string& key) {
  const std::string open = "{" + before + "\"" + key + "\":";
  const std::size_t depth = (MAX_FRAME_LENGTH - open.size() - 1) / 2;
  return open + std::string(depth, '[') + std::string(depth, ']') + "}";
}

bool write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

using kesto::fuzz::Op;
using kesto::fuzz::write_step;

// Record seeds: a first byte of 0 (the record reader, whole reads), then the script.
struct RecordSeeds {
  const kesto::SecretKey& key;
  const kesto::SecretKey& other_key;

  std::string record(std::uint64_t counter, const std::string& plaintext, bool other = false,
                     std::uint8_t direction = kesto::PHONE_TO_RECEIVER) const {
    auto sealed = kesto::aead_seal((other ? other_key : key).view(), kesto::record_nonce(direction, counter),
                                   {}, plaintext);
    return sealed ? *sealed : std::string();
  }
  std::string binary(std::uint64_t counter, const std::string& plaintext) const {
    return write_step(Op::Binary, record(counter, plaintext));
  }

  bool write_all(const std::filesystem::path& folder) const {
    const auto plain = kesto::fuzz::conversation_plaintexts();
    const std::string start(1, '\0');
    std::string conversation;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      conversation += binary(i, plain[i]);
      if (i == 0) conversation += write_step(Op::Ping) + write_step(Op::Text, R"({"t":"joined"})");
    }
    conversation += write_step(Op::Text, R"({"t":"peer_left"})");
    std::string spoiled_tag = record(0, plain[0]);
    spoiled_tag.back() = static_cast<char>(spoiled_tag.back() ^ 0x01);
    std::string spoiled_text = record(0, plain[0]);
    spoiled_text[4] = static_cast<char>(spoiled_text[4] ^ 0x80);
    const std::string cut = record(0, plain[0]).substr(0, kesto::RECORD_TAG_LENGTH - 1);
    return write(folder / "conversation", start + conversation) &&
           // Reads of 7 bytes: a record's plaintext over several reads.
           write(folder / "conversation_small_reads", std::string(1, 7 << 1) + conversation) &&
           write(folder / "replayed", start + binary(0, plain[0]) + binary(1, plain[1]) +
                                          binary(1, plain[1]) + binary(2, plain[2])) &&
           write(folder / "reordered",
                 start + binary(0, plain[0]) + binary(2, plain[2]) + binary(1, plain[1])) &&
           write(folder / "empty_record_first", start + binary(0, "") + binary(1, plain[0])) &&
           write(folder / "spoiled_tag", start + write_step(Op::Binary, spoiled_tag)) &&
           write(folder / "spoiled_ciphertext", start + write_step(Op::Binary, spoiled_text)) &&
           write(folder / "shorter_than_tag", start + write_step(Op::Binary, cut)) &&
           // The receiver's own record sent back to it: the other direction's nonce.
           write(folder / "reflected",
                 start + write_step(Op::Binary, record(0, plain[0], false, kesto::RECEIVER_TO_PHONE))) &&
           write(folder / "other_session", start + write_step(Op::Binary, record(0, plain[0], true))) &&
           write(folder / "record_then_failure",
                 start + binary(0, plain[0]) + write_step(Op::Failure, "Connection reset by peer")) &&
           write(folder / "record_then_oversized",
                 start + binary(0, plain[0]) + write_step(Op::Oversized) + binary(2, plain[1]));
  }
};

bool write_record_seeds(const std::filesystem::path& folder) {
  auto key = kesto::fuzz::phone_session_key();
  // A session whose pairing code differs in one letter: another key.
  auto receiver = kesto::X25519KeyPair::from_private_key(kesto::fuzz::RECEIVER_PRIVATE_KEY);
  auto phone = kesto::X25519KeyPair::from_private_key(kesto::fuzz::PHONE_PRIVATE_KEY);
  if (!key || !receiver || !phone) return false;
  auto shared = phone->shared_secret(receiver->public_key());
  if (!shared) return false;
  auto other = kesto::derive_session_key(*shared, "K7M2QY");
  if (!other) return false;
  return RecordSeeds{*key, *other}.write_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_corpus_generator OUTPUT_FOLDER\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::string hello = frame(R"({"device":"iPhone","t":"HELLO"})");
  const std::string bye = frame(R"({"t":"BYE"})");
  const bool written = write(out / "frame" / "deep_nesting", frame(deepest_message("", "t"))) &&
                       // A first frame whose type is no string: the session quotes it in its failure.
                       write(out / "session" / "deep_nesting_type", frame(deepest_message("", "t"))) &&
                       // A summary whose file list is no array of entries.
                       write(out / "session" / "deep_nesting_summary",
                             hello + frame(deepest_message(R"("t":"SUMMARY",)", "files")) + bye) &&
                       write_record_seeds(out / "tunnel_record");
  if (!written) {
    std::fprintf(stderr, "fuzz_corpus_generator: cannot write into %s\n", out.string().c_str());
    return 1;
  }
  return 0;
}
