// The frame reader over bytes from a peer, frame after frame until one fails:
// it never crashes, reads exactly one frame's bytes, accepts only a body that
// can be JSON, fails with one line, and what it returns writes back as compact
// JSON that reads as the same value.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "support/memory_stream.h"
#include "transfer/frames.h"
#include "transfer/wire_json.h"

namespace {

using kesto::Json;
using kesto::fuzz::check;

// Writing a value and comparing two values both recurse. The receiver writes
// only values it builds itself (a few levels deep) and compares none, so the
// round trip is checked only for values up to this depth; reading is checked
// at every depth.
constexpr std::size_t MAX_ROUND_TRIP_DEPTH = 256;

std::size_t nesting_depth(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending = {{&root, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (value->is_structured()) {
      for (const Json& child : *value) pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

std::uint32_t length_at(std::string_view bytes, std::size_t offset) {
  std::uint32_t length = 0;
  for (std::size_t i = offset; i < offset + 4; ++i)
    length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  return length;
}

// Outside strings JSON allows only these four as white space, and inside
// strings control characters must be escaped: no other byte below 0x20 can
// be part of a JSON text.
bool can_be_json_text(std::string_view body) {
  for (char c : body) {
    if (static_cast<unsigned char>(c) < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  kesto::testing::MemoryStream stream(input);
  for (;;) {
    const std::size_t start = input.size() - stream.unread();
    auto value = kesto::read_frame(stream);
    if (!value) {
      check(value.error().find_first_of("\r\n") == std::string::npos, "a frame failure is one line",
            value.error());
      return 0;
    }
    const std::size_t end = input.size() - stream.unread();
    check(end - start >= 4, "an accepted frame has its length prefix");
    const std::uint32_t length = length_at(input, start);
    check(length >= 1 && length <= kesto::MAX_FRAME_LENGTH, "an accepted frame length is 1 to 65536",
          std::to_string(length));
    check(end == start + 4 + length, "the reader takes exactly one frame's bytes");
    const std::string_view body = std::string_view(input).substr(start + 4, length);
    check(can_be_json_text(body), "an accepted body holds no byte that JSON forbids", body);

    if (nesting_depth(*value) > MAX_ROUND_TRIP_DEPTH) continue;
    const std::string written = kesto::to_wire_json(*value);
    check(written.find_first_of("\r\n") == std::string::npos, "written JSON is one line", written);
    auto reread = kesto::parse_wire_json(written);
    check(reread.has_value(), "written JSON reads back", written);
    check(*reread == *value, "written JSON reads back as the same value", written);
  }
}
