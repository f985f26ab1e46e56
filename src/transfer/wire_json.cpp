#include "transfer/wire_json.h"

namespace kesto {

std::string to_wire_json(const Json& value) {
  // nlohmann keeps object members in a std::map, so they come out in byte order;
  // replace, not throw, should an invalid UTF-8 string ever reach the writer.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_wire_json(std::string_view text) {
  // The parser would skip a UTF-8 byte-order mark; JSON text does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return failure("syntax error at line 1 column 1: unexpected byte-order mark");
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& error) {
    // what() starts with the library's own tag, "[json.exception.parse_error.101] ".
    std::string_view text = error.what();
    if (auto end_of_tag = text.find("] "); text.starts_with('[') && end_of_tag != text.npos) {
      text.remove_prefix(end_of_tag + 2);
    }
    return failure(std::string(text));
  }
}

std::optional<std::uint64_t> as_non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // "-0" is read as a signed integer; its value is still 0.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::uint64_t> non_negative_integer_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(key);
  if (member == object.end()) return std::nullopt;
  return as_non_negative_integer(*member);
}

}  // namespace kesto
