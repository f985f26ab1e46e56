// This machine's facts on Linux: the socket tables and process files under
// /proc, the interfaces' addresses, which responder would serve, a browse for
// the service, and the firewalls' own reports.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/utf8.h"
#include "doctor/firewall_rules.h"
#include "doctor/proc_net.h"
#include "doctor/system_facts.h"
#include "lan/lan_listener.h"
#include "platform/host.h"
#include "platform/mdns_avahi.h"
#include "platform/program_output.h"

namespace kesto::doctor {

namespace {

constexpr std::size_t MAX_TABLE_BYTES = 8 << 20;
constexpr std::size_t MAX_SMALL_FILE_BYTES = 4096;
constexpr std::size_t MAX_STATUS_BYTES = 16 * 1024;  // /proc/<pid>/status is some 1.5 KiB
constexpr std::size_t MAX_COMMAND_OUTPUT = 4 << 20;
constexpr std::size_t MAX_DESCRIPTORS_PER_PROCESS = 1 << 16;
constexpr std::chrono::milliseconds COMMAND_TIME_LIMIT{3000};

// At most `limit` bytes of a file; nothing when it cannot be opened.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string content(limit, '\0');
  file.read(content.data(), static_cast<std::streamsize>(limit));
  content.resize(static_cast<std::size_t>(file.gcount()));
  return content;
}

// The inodes of the sockets on `port` in the tables named; false when none could be read.
bool sockets_on(std::uint16_t port, std::initializer_list<const char*> tables, bool listening_only,
                std::set<std::uint64_t>& inodes) {
  bool any_read = false;
  for (const char* table : tables) {
    const auto content = read_bounded(std::string("/proc/net/") + table, MAX_TABLE_BYTES);
    if (!content) continue;
    any_read = true;
    for (const ProcSocket& socket : parse_socket_table(*content))
      if (socket.local_port == port && (!listening_only || socket.state == TCP_LISTEN))
        inodes.insert(socket.inode);
  }
  return any_read;
}

// Which process holds each socket inode, by walking /proc/<pid>/fd. Another
// user's descriptors are unreadable without root: those inodes stay unowned.
std::map<std::uint64_t, std::uint32_t> owners_of(const std::set<std::uint64_t>& inodes) {
  std::map<std::uint64_t, std::uint32_t> owners;
  if (inodes.empty()) return owners;
  // Processes come and go meanwhile: every error skips one entry, none throws.
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator process("/proc", error), end; !error && process != end;
       process.increment(error)) {
    const std::string name = process->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9)
      continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(name));
    std::error_code fd_error;
    std::size_t seen = 0;
    for (fs::directory_iterator fd(process->path() / "fd", fd_error);
         !fd_error && fd != end && seen < MAX_DESCRIPTORS_PER_PROCESS; fd.increment(fd_error), ++seen) {
      std::error_code link_error;
      const auto target = fs::read_symlink(fd->path(), link_error);
      if (link_error) continue;
      if (const auto inode = socket_inode(target.string()); inode && inodes.contains(*inode))
        owners.emplace(*inode, pid);
    }
  }
  return owners;
}

// The file a path names, links followed. Through /proc/<pid>/exe that is the
// file the process runs, even after it was deleted or replaced by another.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

ProcessRef process_ref(std::uint32_t pid) {
  const std::filesystem::path folder = "/proc/" + std::to_string(pid);
  ProcessRef process{pid, "", ""};
  if (const auto comm = read_bounded(folder / "comm", MAX_SMALL_FILE_BYTES))
    process.name = process_name(*comm);
  if (const auto cgroup = read_bounded(folder / "cgroup", MAX_SMALL_FILE_BYTES))
    process.service = system_unit(*cgroup);
  // Another user's program file is hidden without root: both stay unknown.
  std::error_code error;
  if (const auto target = std::filesystem::read_symlink(folder / "exe", error); !error)
    process.executable = target.string();
  process.program = file_identity(folder / "exe");
  if (const auto status = read_bounded(folder / "status", MAX_STATUS_BYTES))
    if (const auto uid = status_uid(*status)) process.user = std::to_string(*uid);
  return process;
}

// The user whose receiver counts as this program's: under sudo, the one who
// ran sudo (the doctor advises it, and that user's receiver must not show as
// another's); otherwise this process's own.
std::string own_user() {
  const uid_t uid = ::getuid();
  if (uid == 0) {
    if (const auto sudo_uid = platform::environment_variable("SUDO_UID")) {
      std::uint32_t value = 0;
      const char* end = sudo_uid->data() + sudo_uid->size();
      const auto [stop, problem] = std::from_chars(sudo_uid->data(), end, value);
      if (problem == std::errc() && stop == end && !sudo_uid->empty()) return std::to_string(value);
    }
  }
  return std::to_string(uid);
}

PortHolders holders_of(const std::set<std::uint64_t>& inodes, bool readable,
                       const std::map<std::uint64_t, std::uint32_t>& owners) {
  PortHolders holders;
  holders.readable = readable;
  holders.in_use = !inodes.empty();
  std::set<std::uint32_t> pids;
  bool unowned = false;
  for (std::uint64_t inode : inodes) {
    const auto owner = owners.find(inode);
    if (owner == owners.end())
      unowned = true;
    else
      pids.insert(owner->second);
  }
  for (std::uint32_t pid : pids) holders.processes.push_back(process_ref(pid));
  if (unowned) holders.processes.push_back(ProcessRef{});
  return holders;
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_RUNNING)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    out.push_back({to_valid_utf8(entry->ifa_name ? entry->ifa_name : ""), text, std::nullopt});
  }
  ::freeifaddrs(list);
  return out;
}

// The program's own choice (start_mdns_responder): the daemon when it answers on the system bus.
ResponderKind responder_kind() {
  return platform::start_avahi_daemon_responder({}) ? ResponderKind::AvahiDaemon : ResponderKind::InProcess;
}

std::optional<std::string> installed(const char* name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = std::string(folder) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

CommandOutput run_command(const char* name, std::vector<std::string> arguments) {
  CommandOutput result;
  const auto path = installed(name);
  if (!path) return result;
  arguments.insert(arguments.begin(), *path);
  auto ran = platform::run_program(arguments, MAX_COMMAND_OUTPUT, COMMAND_TIME_LIMIT);
  if (!ran) {
    result.state = CommandOutput::State::Failed;
    result.output = ran.error();
    return result;
  }
  result.state = CommandOutput::State::Ran;
  result.exit_status = ran->exit_status;
  result.output = std::move(ran->output);
  return result;
}

FirewallFacts firewall_facts() {
  FirewallFacts facts;
  facts.root = ::geteuid() == 0;
  facts.ufw_status = run_command("ufw", {"status", "verbose"});
  facts.firewalld_state = run_command("firewall-cmd", {"--state"});
  if (facts.firewalld_state.state == CommandOutput::State::Ran && facts.firewalld_state.exit_status == 0) {
    facts.firewalld_ports = run_command("firewall-cmd", {"--list-ports"});
    facts.firewalld_services = run_command("firewall-cmd", {"--list-services"});
  }
  facts.nft_ruleset = run_command("nft", {"-j", "list", "ruleset"});
  facts.iptables_input = run_command("iptables", {"-S", "INPUT"});
  return facts;
}

}  // namespace

SystemFacts gather_system_facts() {
  SystemFacts facts;
  facts.platform = Platform::Posix;
  facts.own_pid = static_cast<std::uint32_t>(::getpid());
  facts.own_program = file_identity("/proc/self/exe");
  facts.own_user = own_user();

  // The sockets first: the browse below opens multicast DNS sockets of its own.
  std::set<std::uint64_t> tcp_inodes, udp_inodes;
  const bool tcp_readable = sockets_on(LISTEN_PORT, {"tcp", "tcp6"}, true, tcp_inodes);
  const bool udp_readable = sockets_on(MDNS_PORT, {"udp", "udp6"}, false, udp_inodes);
  std::set<std::uint64_t> all = tcp_inodes;
  all.insert(udp_inodes.begin(), udp_inodes.end());
  const auto owners = owners_of(all);
  facts.tcp_port = holders_of(tcp_inodes, tcp_readable, owners);
  facts.mdns_port = holders_of(udp_inodes, udp_readable, owners);
  facts.addresses = interface_addresses();
  facts.responder = responder_kind();

  // The firewalls' commands run while the browse waits.
  std::optional<FirewallFacts> firewall;
  facts.browse = browse_while([&firewall] { firewall = firewall_facts(); });
  facts.firewall = std::move(firewall);
  return facts;
}

}  // namespace kesto::doctor
