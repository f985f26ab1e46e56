#include "doctor/proc_net.h"

#include <charconv>

#include "common/text_controls.h"

namespace kesto::doctor {

namespace {

// Lines longer than this are not the kernel's.
constexpr std::size_t MAX_LINE = 512;
constexpr std::size_t MAX_NAME = 64;

template <class T>
std::optional<T> hex_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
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

std::optional<ProcSocket> parse_socket_line(std::string_view line) {
  if (line.size() > MAX_LINE) return std::nullopt;
  const std::string_view slot = next_field(line);
  if (slot.empty() || slot.back() != ':') return std::nullopt;
  const std::string_view local = next_field(line);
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
  if (address.size() != 8 && address.size() != 32) return std::nullopt;
  if (!hex_number<std::uint64_t>(address.substr(0, 8))) return std::nullopt;
  const auto port = hex_number<std::uint16_t>(local.substr(colon + 1));
  const auto state_value = hex_number<unsigned>(state);
  const auto uid_value = decimal_number<std::uint32_t>(uid);
  const auto inode_value = decimal_number<std::uint64_t>(inode);
  if (!port || !state_value || !uid_value || !inode_value) return std::nullopt;
  return ProcSocket{*port, *state_value, *uid_value, *inode_value};
}

}  // namespace

std::vector<ProcSocket> parse_socket_table(std::string_view table) {
  std::vector<ProcSocket> sockets;
  while (!table.empty()) {
    const auto end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    if (auto socket = parse_socket_line(line)) sockets.push_back(*socket);
  }
  return sockets;
}

std::optional<std::uint64_t> socket_inode(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  return decimal_number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1));
}

std::string system_unit(std::string_view cgroup) {
  constexpr std::string_view slice = "/system.slice/";
  while (!cgroup.empty()) {
    const auto end = cgroup.find('\n');
    std::string_view line = cgroup.substr(0, end);
    cgroup.remove_prefix(end == std::string_view::npos ? cgroup.size() : end + 1);
    const auto at = line.find(slice);
    if (line.size() > MAX_LINE || at == std::string_view::npos) continue;
    line.remove_prefix(at + slice.size());
    const std::string_view unit = line.substr(0, line.find('/'));
    if (!unit.ends_with(".service") || unit.size() == std::string_view(".service").size()) continue;
    // Unit names are plain ASCII: anything else is not shown as a command.
    bool plain = true;
    for (char c : unit)
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.' || c == '@');
    if (plain && unit.size() <= MAX_NAME) return std::string(unit);
  }
  return {};
}

std::string process_name(std::string_view comm) {
  comm = comm.substr(0, comm.find('\n'));
  std::string name = escape_unprintable(comm.substr(0, MAX_NAME));
  return name;
}

}  // namespace kesto::doctor
