/*
 * Turns text from /proc into plain values, keeping no state between calls. The table, cgroup and
 * status readers take lines off the front of their own view until it is empty, and a table line is
 * then cut into fields the same way. Numbers count only when the whole field is one, so a damaged
 * line yields nothing instead of a half-read value. An inode from a table row equals the one in a
 * descriptor's link, which lets a caller match a port to a process.
 */
#include "doctor/proc_net.h"

#include <algorithm>
#include <charconv>

#include "common/text_controls.h"

namespace kesto::doctor {

namespace {

// Lines longer than this are not the kernel's.
constexpr std::size_t MAX_LINE = 512;
// A longer unit name is refused, while a longer process name is cut.
constexpr std::size_t MAX_NAME = 64;

template <class T>
std::optional<T> hex_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops quietly at the first character that is no digit, so the end must be checked
  // too: "1F90" gives 8080, "1F90x" nothing. A value too large for T is an error: "10000" does not
  // fit 16 bits.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> decimal_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The next field separated by spaces, or an empty view at the end.
std::string_view next_field(std::string_view& line) {
  // Columns are padded with runs of spaces, so all leading ones go first.
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// The text up to the next line break, taken off the front of `text`.
std::string_view next_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  // Dropping the break as well makes even an empty line shrink the text, which is what ends the
  // callers' loops.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

std::optional<ProcSocket> parse_socket_line(std::string_view line) {
  if (line.size() > MAX_LINE) return std::nullopt;
  const std::string_view slot = next_field(line);
  // Rows start with a number such as "0:"; the header's first word has no colon and is dropped
  // here.
  if (slot.empty() || slot.back() != ':') return std::nullopt;
  const std::string_view local = next_field(line);
  // Fields are found by position alone, so unused ones must still be taken off.
  next_field(line);  // remote address
  const std::string_view state = next_field(line);
  next_field(line);  // tx_queue:rx_queue
  next_field(line);  // tr:tm->when
  next_field(line);  // retrnsmt
  const std::string_view uid = next_field(line);
  next_field(line);  // timeout
  const std::string_view inode = next_field(line);

  const auto colon = local.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = local.substr(0, colon);
  // Eight hex digits are an IPv4 address, 32 an IPv6 one.
  if (address.size() != 8 && address.size() != 32) return std::nullopt;
  if (!hex_number<std::uint64_t>(address.substr(0, 8))) return std::nullopt;
  const auto port = hex_number<std::uint16_t>(local.substr(colon + 1));
  const auto state_value = hex_number<unsigned>(state);
  const auto uid_value = decimal_number<std::uint32_t>(uid);
  const auto inode_value = decimal_number<std::uint64_t>(inode);
  // A line that ends early leaves empty fields, which the number readers refuse.
  if (!port || !state_value || !uid_value || !inode_value) return std::nullopt;
  return ProcSocket{*port, *state_value, *uid_value, *inode_value};
}

}  // namespace

std::vector<ProcSocket> parse_socket_table(std::string_view table) {
  std::vector<ProcSocket> sockets;
  while (!table.empty())
    if (auto socket = parse_socket_line(next_line(table))) sockets.push_back(*socket);
  return sockets;
}

std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  // For "socket:[12345]", 14 characters less the prefix's 8 and the bracket leave 5: "12345".
  return decimal_number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

std::string system_unit(std::string_view cgroup) {
  constexpr std::string_view prefix = "0::/system.slice/";
  constexpr std::string_view suffix = ".service";
  while (!cgroup.empty()) {
    const std::string_view line = next_line(cgroup);
    if (!line.starts_with(prefix) || !line.ends_with(suffix)) continue;
    const std::string_view unit = line.substr(prefix.size());
    // A bare ".service" has no name before the suffix.
    if (unit.size() == suffix.size() || unit.size() > MAX_NAME) continue;
    // Unit names are plain ASCII: anything else (a "/" too) is no unit of its own.
    const bool plain = std::all_of(unit.begin(), unit.end(), [](char c) {
      // Refusing "/" drops "a.service/b.service", which passes the prefix and suffix tests.
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
             c == '_' || c == '.' || c == '@';
    });
    if (plain) return std::string(unit);
  }
  return {};
}

std::optional<std::uint32_t> status_uid(std::string_view status) {
  constexpr std::string_view label = "Uid:";
  while (!status.empty()) {
    std::string_view line = next_line(status);
    if (line.size() > MAX_LINE || !line.starts_with(label)) continue;
    line.remove_prefix(label.size());
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    // The real id comes first: "Uid:", a tab, "1000", a tab, "0" gives 1000.
    return decimal_number<std::uint32_t>(line.substr(0, line.find_first_of(" \t")));
  }
  return std::nullopt;
}

std::string process_name(std::string_view comm) {
  comm = comm.substr(0, comm.find('\n'));
  // The cut comes before the escaping, so it counts bytes of the raw name.
  std::string name = escape_unprintable(comm.substr(0, MAX_NAME));
  return name;
}

}  // namespace kesto::doctor
