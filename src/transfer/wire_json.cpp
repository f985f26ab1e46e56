#include "transfer/wire_json.h"

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

#include "common/text_controls.h"
#include "common/utf8.h"

namespace kesto {

namespace {

// The library's serialiser only recurses into containers; a string, number,
// boolean or null is written by it directly, so its float and escape rules hold.
// Replace, not throw, should an invalid UTF-8 string ever reach the writer.
void append_scalar(std::string& out, const Json& scalar) {
  out += scalar.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Error texts quote what the parser last read, which may be a whole string of
// the peer's: keep them to one short, printable line.
constexpr std::size_t MAX_ERROR_TEXT = 200;

std::string error_text(std::string_view what) {
  // what() starts with the library's own tag, "[json.exception.parse_error.101] ".
  if (auto end_of_tag = what.find("] "); what.starts_with("[json.exception.") && end_of_tag != what.npos) {
    what.remove_prefix(end_of_tag + 2);
  }
  std::string text = escape_unprintable(what);
  if (text.size() > MAX_ERROR_TEXT) {
    std::size_t cut = MAX_ERROR_TEXT;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

// Where byte `offset` is, as the library counts lines and columns.
std::string position_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto line_start = before.rfind('\n');
  const auto column = offset - (line_start == before.npos ? 0 : line_start + 1) + 1;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

std::string to_wire_json(const Json& value) {
  // Containers are walked with a stack of our own: a peer's value may nest tens
  // of thousands deep, and one machine stack frame per level would overflow a
  // thread's stack long before the frame size limit.
  struct Level {
    const Json* container;
    Json::const_iterator next;
    bool first = true;
  };
  std::string out;
  std::vector<Level> levels;
  auto enter = [&](const Json& item) {
    if (item.is_object()) {
      out += '{';
      levels.push_back({&item, item.cbegin()});
    } else if (item.is_array()) {
      out += '[';
      levels.push_back({&item, item.cbegin()});
    } else {
      append_scalar(out, item);
    }
  };
  enter(value);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.container->cend()) {
      out += level.container->is_object() ? '}' : ']';
      levels.pop_back();
      continue;
    }
    if (!level.first) out += ',';
    level.first = false;
    const auto item = level.next++;
    if (level.container->is_object()) {
      append_scalar(out, Json(item.key()));
      out += ':';
    }
    enter(*item);  // may grow `levels`: `level` is not used after this
  }
  return out;
}

Result<Json> parse_wire_json(std::string_view text) {
  // The parser would skip a UTF-8 byte-order mark; JSON text does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return failure("syntax error at line 1 column 1: unexpected byte-order mark");
  }
  // The parser takes a NUL byte outside a string for the end of the input, so
  // it would accept a value followed by a NUL and anything after it. A NUL is
  // never valid JSON text: it is an error unless the parser fails before it.
  const std::size_t nul = text.find('\0');
  const auto nul_error = [&] { return failure(position_of(text, nul) + ": unexpected NUL byte"); };
  // Parsing and destroying a value are iterative in the library, so depth is
  // bounded only by the frame size. Every exception it (or the allocator) can
  // throw ends here: number overflow is an out_of_range, not a parse_error.
  try {
    Json value = Json::parse(text);
    if (nul != text.npos) return nul_error();
    return value;
  } catch (const Json::parse_error& error) {
    // The parser reports the byte after the one it stopped at.
    if (nul != text.npos && error.byte > nul) return nul_error();
    return failure(error_text(error.what()));
  } catch (const Json::exception& error) {
    return failure(error_text(error.what()));
  } catch (const std::bad_alloc&) {
    return failure("out of memory while reading JSON");
  } catch (const std::exception& error) {
    return failure(error_text(error.what()));
  }
}

std::optional<std::uint64_t> as_non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // "-0" is read as a signed integer; its value is still 0.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto member = object.find(key);
  return member == object.end() ? nullptr : &*member;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get_ref<const std::string&>();
}

std::optional<std::uint64_t> non_negative_integer_member(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  if (member == nullptr) return std::nullopt;
  return as_non_negative_integer(*member);
}

}  // namespace kesto
