// Reading the kernel's socket tables and process files under /proc, which
// name who holds a port. Pure text functions: the files are read elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesto::doctor {

// One socket of /proc/net/{tcp,tcp6,udp,udp6}.
struct ProcSocket {
  std::uint16_t local_port = 0;
  unsigned state = 0;  // 0x0A: a TCP socket listening; 0x07: a UDP socket bound
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

inline constexpr unsigned TCP_LISTEN = 0x0A;

// Every well-formed line of a socket table; the header and malformed lines are skipped.
std::vector<ProcSocket> parse_socket_table(std::string_view table);

// The inode of a descriptor's link text "socket:[12345]"; nothing for any other link.
std::optional<std::uint64_t> socket_inode(std::string_view link);

// The system unit a process runs in, from /proc/<pid>/cgroup: only a line that
// is exactly "0::/system.slice/NAME.service" gives one ("nginx.service" of
// "0::/system.slice/nginx.service"). Anything else gives none: a user's
// session, a container, a group below a unit, or a user's delegated subtree,
// which may hold a "system.slice" of the user's own naming.
std::string system_unit(std::string_view cgroup);

// The real user id of /proc/<pid>/status, the first number of its "Uid:" line.
std::optional<std::uint32_t> status_uid(std::string_view status);

// /proc/<pid>/comm as a name to show: the first line, printable, at most 64 bytes.
std::string process_name(std::string_view comm);

}  // namespace kesto::doctor
