// The file-name sanitiser over any UTF-8 text a sender can put in "FILE": the
// safe name is never empty, "." or "..", holds no separator, no character
// Windows forbids, no control and no bidi control, fits the file system, and
// joined to the destination folder stays directly inside it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/text_controls.h"
#include "common/utf8.h"
#include "fuzz_check.h"
#include "platform/fs.h"
#include "transfer/file_names.h"

namespace {

using kesto::fuzz::check;

// The longest file name: 255 bytes on Linux file systems (NAME_MAX), 255
// UTF-16 units on Windows' (which is never fewer characters).
constexpr std::size_t MAX_NAME_LENGTH = 255;

// A valid UTF-8 name's length as the file system counts it.
std::size_t name_length(std::string_view name) {
#ifdef _WIN32
  std::size_t units = 0;
  for (std::size_t i = 0; i < name.size();) {
    const auto decoded = kesto::decode_utf8_at(name, i);
    units += decoded->code_point >= 0x10000 ? 2 : 1;
    i += decoded->length;
  }
  return units;
#else
  return name.size();
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  // Names come out of parsed JSON strings, which are always valid UTF-8.
  if (!kesto::is_valid_utf8(name)) return -1;

  const std::string safe = kesto::sanitize_file_name(name);
  check(!safe.empty() && safe != "." && safe != "..", "the safe name is a name of its own", safe);
  check(safe.find_first_of("/\\") == std::string::npos, "the safe name holds no separator", safe);
  check(safe.find_first_of("\"*:<>?|") == std::string::npos,
        "the safe name holds no character Windows forbids", safe);
  check(kesto::is_valid_utf8(safe), "the safe name is valid UTF-8", safe);
  check(name_length(safe) <= MAX_NAME_LENGTH, "the safe name fits the file system",
        std::to_string(name_length(safe)));
  for (std::size_t i = 0; i < safe.size();) {
    const auto decoded = kesto::decode_utf8_at(safe, i);
    const char32_t c = decoded->code_point;
    check(!kesto::is_control_character(c), "the safe name holds no control character", safe);
    check(!kesto::is_bidi_control(c), "the safe name holds no bidi control", safe);
    i += decoded->length;
  }

  const std::filesystem::path dest = "/home/user/Received";
  check((dest / kesto::platform::path_from_text(safe)).parent_path() == dest,
        "the safe name stays directly inside the destination", safe);
  return 0;
}
