// How the fuzz targets state a property: a broken one ends the process with a
// message, which libFuzzer records as a crash together with the input, and
// which fails the corpus replay under ctest.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/text_controls.h"
#include "common/utf8.h"

namespace kesto::fuzz {

[[noreturn]] inline void property_broken(std::string_view property, std::string_view detail) {
  // The detail is peer text: escaped, so that it prints as one harmless line.
  const std::string shown = escape_unprintable(detail);
  std::fprintf(stderr, "property broken: %.*s: %s\n", static_cast<int>(property.size()), property.data(),
               shown.c_str());
  std::abort();
}

inline void check(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) property_broken(property, detail);
}

// A text the user may see: valid UTF-8, no character that does not print (a
// line break among them), at most `limit` bytes, and none of the secrets.
inline void check_shown_line(std::string_view text, std::size_t limit,
                             std::initializer_list<std::string_view> secrets) {
  check(kesto::is_valid_utf8(text), "a shown text is UTF-8", text);
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = kesto::decode_utf8_at(text, at);
    check(decoded && !kesto::is_unprintable(decoded->code_point), "a shown text is one printable line", text);
    at += decoded->length;
  }
  check(text.size() <= limit, "a shown text is bounded", text);
  for (std::string_view secret : secrets) {
    check(secret.empty() || text.find(secret) == std::string_view::npos, "a shown text holds no secret",
          text);
  }
}

}  // namespace kesto::fuzz
