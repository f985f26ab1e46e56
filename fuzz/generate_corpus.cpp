// Writes the seed inputs that are too large to commit: frames nested as deep as
// the frame limit allows, the shape that breaks any recursion over peer data.
// Usage: fuzz_corpus_generator OUTPUT_FOLDER
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
                             hello + frame(deepest_message(R"("t":"SUMMARY",)", "files")) + bye);
  if (!written) {
    std::fprintf(stderr, "fuzz_corpus_generator: cannot write into %s\n", out.string().c_str());
    return 1;
  }
  return 0;
}
