// The settings reader over any file content: it never crashes, and the file
// written for the record it returns reads back as the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "common/utf8.h"
#include "fuzz_check.h"

using kesto::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kesto::Persisted read = kesto::parse_settings(bytes);
  const std::string written = kesto::format_settings(read);
  check(kesto::is_valid_utf8(written), "a written settings file is UTF-8", written);
  check(kesto::parse_settings(written) == read, "a written settings file reads back as the same record",
        written);
  return 0;
}
