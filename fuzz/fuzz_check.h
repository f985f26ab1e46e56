// How the fuzz targets state a property: a broken one ends the process with a
// message, which libFuzzer records as a crash together with the input, and
// which fails the corpus replay under ctest.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text_controls.h"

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

}  // namespace kesto::fuzz
