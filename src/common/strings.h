// Small text edits shared across subsystems.
#pragma once

#include <string>
#include <string_view>

namespace kesto {

// Replaces every occurrence of a non-empty `what`, left to right; replacements are not searched again.
inline void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// A service's base URL as every address under it starts: all trailing "/" removed, nothing else changed.
inline std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace kesto
