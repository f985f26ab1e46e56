/*
 * Chooses the application key anew at each call, so a change of the environment variable shows in
 * the next result; an override of the wrong shape is passed over silently.
 */
#include "relay/app_key.h"

#include <algorithm>

#include "platform/host.h"

namespace kesto {

// Defined for this file alone, so that a new key rebuilds one file.
const std::string_view APP_KEY = KESTO_BUILT_IN_APP_KEY;

bool has_app_key_shape(std::string_view key) {
  constexpr std::size_t PREFIX = 7, DIGITS = 32;
  // The length, 39 in all, is tested first because the iterators below step PREFIX characters into
  // the key.
  if (key.size() != PREFIX + DIGITS) return false;
  const auto prefix_char = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  const auto hex_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return std::all_of(key.begin(), key.begin() + PREFIX, prefix_char) &&
         std::all_of(key.begin() + PREFIX, key.end(), hex_digit);
}

std::string app_key() {
  if (auto key = platform::environment_variable("KESTO_APP_KEY"); key && has_app_key_shape(*key)) return *key;
  return std::string(APP_KEY);
}

}  // namespace kesto
