// Runs a fuzz target over every file of the folders (or the files) named on the
// command line, without libFuzzer: the corpus replay of the ordinary test run.
// Each input runs on a stack as small as a Windows thread's, so that deep input
// that recursion would need more stack for fails here on every system.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/small_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path named = argv[i];
    std::error_code error;
    if (std::filesystem::is_directory(named, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(named)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else if (std::filesystem::is_regular_file(named, error)) {
      inputs.push_back(named);
    } else {
      std::fprintf(stderr, "no corpus at %s\n", named.string().c_str());
      return 1;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    // Named before it runs, so that a crash shows which input caused it.
    std::fprintf(stderr, "replaying %s\n", path.string().c_str());
    std::ifstream file(path, std::ios::binary);
    // Through a string stream: g++ 12 takes the istreambuf_iterator loop for a possible null dereference.
    std::ostringstream content;
    content << file.rdbuf();
    const std::string bytes = std::move(content).str();
    kesto::testing::run_with_small_stack(
        [&] { LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); });
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  // No input at all means a wrong folder, not a passing test.
  return inputs.empty() ? 1 : 0;
}
