// Failures as values: every fallible operation returns a Result that carries
// either its value or one line of text a user can act on.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kesto {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> failure(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace kesto
