// JSON as the transfer protocol and the settings file speak it. Writing is
// compact with object members in byte order of their keys, non-ASCII raw and
// only '"', '\' and U+0000..U+001F escaped. Reading takes exactly one value with
// optional surrounding whitespace. Both take values of any depth without
// recursing, and reading never throws: peer text comes through here.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kesto {

using Json = nlohmann::json;

std::string to_wire_json(const Json& value);
[[nodiscard]] Result<Json> parse_wire_json(std::string_view text);

// A JSON number written without fraction or exponent in 0..2^64-1.
std::optional<std::uint64_t> as_non_negative_integer(const Json& value);

// A member of an object, without copying it; null when `object` is not an
// object or has no such member.
const Json* find_member(const Json& object, std::string_view key);

// A member of an object when it holds the given type; nothing otherwise
// (also when `object` is not an object).
std::optional<std::string> string_member(const Json& object, std::string_view key);
std::optional<std::uint64_t> non_negative_integer_member(const Json& object, std::string_view key);

}  // namespace kesto
