/*
 * Turns facts already gathered about ports, addresses, the multicast DNS responder, firewalls and
 * a network browse into pass or fail results, each with a title, a detail and, on failure, a fix
 * to show the user. The code here runs no command: it judges the facts it is given and only words
 * the commands. run_checks puts the results in order, and the discovery check calls the port and
 * responder checks again to pick its own fix. Many facts that could not be read end as a pass
 * whose detail says so, which keeps a missing permission from looking like a fault.
 */
#include "doctor/checks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>

#include "common/text_controls.h"
#include "doctor/firewall_rules.h"
#include "lan/lan_listener.h"
#include "lan/service_advert.h"
#include "lan/service_browser.h"

namespace kesto::doctor {

namespace {

constexpr const char* RECEIVER = "kesto-receiver";
constexpr const char* NEEDS_ROOT = "could not read (needs root): run `sudo kesto-receiver --doctor`";
constexpr std::size_t MAX_SHOWN = 80;
constexpr std::size_t MAX_PATH_SHOWN = 200;
// What Linux adds to the link /proc/<pid>/exe once the program file is gone.
constexpr std::string_view DELETED = " (deleted)";

// Text from outside (process, interface and service names, paths) as one
// harmless line of at most `limit` bytes and an ellipsis.
std::string shown(std::string_view text, std::size_t limit = MAX_SHOWN) {
  // Escaping comes before the length test, so the limit applies to what is printed, not to the raw
  // text, and an escape may itself be cut.
  std::string out = escape_unprintable(text);
  if (out.size() > limit) {
    // The cut backs off while the byte there continues a character: with a limit of 80 and a
    // three-byte character starting at offset 79, it moves from 80 to 79 and the whole character
    // is dropped.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // a character boundary
    out = out.substr(0, cut) + "\u2026";
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  // The separator goes in only once there is text before it, so an empty list gives an empty
  // string and a single part comes back unchanged.
  for (const auto& part : parts) out += (out.empty() ? "" : std::string(separator)) + part;
  return out;
}

CheckResult pass(std::string title, std::string detail) {
  return {std::move(title), true, std::move(detail), ""};
}

CheckResult fail(std::string title, std::string detail, std::string fix) {
  return {std::move(title), false, std::move(detail), std::move(fix)};
}

// ---- port holders

// What a process that holds a port is to this program. Its name proves
// nothing (any user may start a program of that name, and it would get the
// phone's files): only the same program file, run for the same user, is this
// program.
enum class Kin {
  ThisProcess,
  Ours,       // this program's file, run for this user
  OtherUser,  // this program's file, run by another user
  Replaced,   // named as this program, run for this user from a file since deleted or replaced
  OtherFile,  // named as this program, run from another file
  Unchecked,  // named as this program, or its file, but its file or its user could not be read
  Stranger,   // another program
};

bool named_as_this_program(const ProcessRef& process) {
  return process.name == RECEIVER || process.name == std::string(RECEIVER) + ".exe";
}

// Sorts a holder by pid first, then by name and program file, then by user. The order matters:
// this very process is recognised even when its file or user could not be read, and the later
// steps rely on what the earlier ones ruled out.
Kin kin_of(const SystemFacts& facts, const ProcessRef& process) {
  if (process.pid != 0 && process.pid == facts.own_pid) return Kin::ThisProcess;
  const bool files_known = process.program && facts.own_program;
  // False when either file is unknown, so an unreadable file never counts as a match. A process
  // with another name and an unreadable file therefore ends as a Stranger on the next line, not as
  // Unchecked.
  const bool same_file = files_known && *process.program == *facts.own_program;
  if (!named_as_this_program(process) && !same_file) return Kin::Stranger;
  const bool users_known = process.user && facts.own_user;
  // Windows shows another user's token only to an administrator: there a
  // holder whose user cannot be read is judged by its program file alone.
  const bool file_alone = facts.platform == Platform::Windows && !users_known;
  // The Windows exception excuses only a missing user. A missing program file leaves nothing to
  // judge by, on either platform.
  if (!files_known || (!users_known && !file_alone)) return Kin::Unchecked;
  // Both users are known whenever `file_alone` is false here, because the line above returned
  // otherwise; that is what makes the two dereferences valid.
  const bool same_user = file_alone || *process.user == *facts.own_user;
  // Only a process with this program's name gets here with a different file. For the same user,
  // "/usr/bin/kesto-receiver (deleted)" gives Replaced and "/tmp/kesto-receiver" gives OtherFile.
  if (!same_file) return same_user && process.executable.ends_with(DELETED) ? Kin::Replaced : Kin::OtherFile;
  return same_user ? Kin::Ours : Kin::OtherUser;
}

// A Replaced process does not count as this program, so an instance still running from a deleted
// file is reported as another holder and gets a stop command.
bool is_this_program(const SystemFacts& facts, const ProcessRef& process) {
  const Kin kin = kin_of(facts, process);
  return kin == Kin::ThisProcess || kin == Kin::Ours;
}

// "nginx (pid 812)", or what is known of it.
std::string process_text(const SystemFacts& facts, const ProcessRef& process) {
  // Pid 0 stands for a holder whose process could not be identified, so there is no name or pid to
  // print.
  if (process.pid == 0) return "a program this user cannot see";
  const std::string pid = "(pid " + std::to_string(process.pid) + ")";
  const std::string name = process.name.empty() ? "a program" : shown(process.name);
  std::string_view path = process.executable;
  // Falls back to the name when no path is known, so the texts below that show a file always have
  // something to print.
  const std::string file = path.empty() ? name : shown(path, MAX_PATH_SHOWN);
  switch (kin_of(facts, process)) {
    case Kin::ThisProcess:
      return "this program " + pid;
    case Kin::Ours:
    case Kin::Stranger:
      return name + " " + pid;
    case Kin::OtherUser:
      return "another user's " + name + ": " + file + " " + pid;
    case Kin::Replaced:
      // kin_of answers Replaced only when the executable ends with this suffix, so removing its
      // length cannot run past the start of the path.
      path.remove_suffix(DELETED.size());
      return name + " " + pid + ", whose program file " + shown(path, MAX_PATH_SHOWN) +
             " was deleted or replaced since it started";
    case Kin::OtherFile:
      return "another program named " + name + ": " + file + " " + pid;
    case Kin::Unchecked:
      return (process.name.empty() ? "a program" : "a program named " + name) +
             " that could not be checked " + pid;
  }
  // Every enumerator returns above; this serves only a value outside the enumeration.
  return name + " " + pid;
}

std::string processes_text(const SystemFacts& facts, const std::vector<ProcessRef>& processes) {
  std::vector<std::string> parts;
  for (const auto& process : processes) parts.push_back(process_text(facts, process));
  return joined(parts, ", ");
}

// The command that stops a process.
std::string stop_command(const SystemFacts& facts, const ProcessRef& process) {
  // Must come before any command is built from the pid: `kill 0` would signal the caller's whole
  // process group.
  if (process.pid == 0) return "run `sudo kesto-receiver --doctor` to see which program it is, then stop it";
  if (facts.platform == Platform::Windows) return "taskkill /PID " + std::to_string(process.pid);
  // Goes before the general service case, which would suggest stopping the unit and with it name
  // resolution on machines that use it. Only its multicast DNS part is in the way.
  if (process.service == "systemd-resolved.service")
    return "set MulticastDNS=no in /etc/systemd/resolved.conf, then sudo systemctl restart systemd-resolved";
  // A process that belongs to a service is stopped through that service, since systemd may start
  // it again after a plain kill.
  if (!process.service.empty()) return "sudo systemctl stop " + shown(process.service);
  // `sudo` is suggested only when both users are known and differ; an unknown owner gets the plain
  // command.
  const bool another_user = process.user && facts.own_user && *process.user != *facts.own_user;
  return (another_user ? "sudo kill " : "kill ") + std::to_string(process.pid);
}

std::string stop_commands(const SystemFacts& facts, const std::vector<ProcessRef>& processes) {
  std::vector<std::string> commands;
  for (const auto& process : processes) {
    std::string command = stop_command(facts, process);
    // Two processes of one service, or two unseen holders, give the same text, so each command is
    // kept once, in the order first met.
    if (std::find(commands.begin(), commands.end(), command) == commands.end()) commands.push_back(command);
  }
  return joined(commands, "; ");
}

std::vector<ProcessRef> others_holding(const SystemFacts& facts, const PortHolders& holders,
                                       std::string_view also_fine = {}) {
  std::vector<ProcessRef> others;
  // `also_fine` excuses a holder by name alone, and an empty value excuses nobody. A holder of
  // which nothing could be read is not known to be this program, so it stays in the list.
  for (const auto& process : holders.processes)
    if (!is_this_program(facts, process) && (also_fine.empty() || process.name != also_fine))
      others.push_back(process);
  return others;
}

// ---- addresses

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

std::optional<std::array<unsigned, 4>> ipv4_octets(std::string_view text) {
  std::array<unsigned, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto end = text.find('.');
    // A dot must follow each of the first three parts and none may follow the fourth: "10.0.0"
    // fails at i = 2 and "10.0.0.1.5" at i = 3.
    if ((end == std::string_view::npos) != (i == 3)) return std::nullopt;
    const std::string_view part = text.substr(0, end);
    const auto [stop, error] = std::from_chars(part.data(), part.data() + part.size(), octets[i]);
    // from_chars stops at the first character that is not a digit, so the comparison with the
    // part's end is what refuses "1a". Digits are read as decimal even after a leading zero: "010"
    // is 10.
    if (part.empty() || error != std::errc() || stop != part.data() + part.size() || octets[i] > 255)
      return std::nullopt;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return octets;
}

std::string kind_text(AddressKind kind) {
  switch (kind) {
    case AddressKind::PrivateLan:
      return "private LAN";
    case AddressKind::Loopback:
      return "loopback";
    case AddressKind::LinkLocal:
      return "link-local";
    case AddressKind::Bridge:
      return "container bridge";
    case AddressKind::Vpn:
      return "VPN";
    case AddressKind::Public:
      return "public";
  }
  return "";
}

bool reachable_by_phone(AddressKind kind) {
  // Public counts because some networks hand out public addresses directly, and because
  // classify_address answers Public for what it cannot place elsewhere.
  return kind == AddressKind::PrivateLan || kind == AddressKind::Public;
}

std::vector<std::string> this_machines_addresses(const SystemFacts& facts) {
  std::vector<std::string> out;
  // Addresses are kept raw, not passed through shown(), because check_discovery compares them for
  // equality with the addresses that receivers advertise.
  for (const auto& address : facts.addresses) out.push_back(address.address);
  return out;
}

// ---- responder

std::string responder_text(ResponderKind kind) {
  switch (kind) {
    case ResponderKind::AvahiDaemon:
      return "avahi-daemon";
    case ResponderKind::InProcess:
      return "the receiver's own responder";
    case ResponderKind::WindowsDnsSd:
      return "the Windows DNS-SD service";
    case ResponderKind::Missing:
      return "no responder";
    case ResponderKind::Unknown:
      return "an unknown responder";
  }
  return "";
}

// What to do when the service is not seen although a receiver runs.
std::string responder_fix(const SystemFacts& facts) {
  // A failing responder check already carries the more exact remedy, so its fix wins; a restart is
  // suggested only when that check finds nothing to mend.
  const CheckResult responder = check_responder(facts);
  if (!responder.passed) return responder.fix;
  if (facts.responder == ResponderKind::AvahiDaemon)
    return "sudo systemctl restart avahi-daemon, then restart kesto-receiver";
  return "restart kesto-receiver";
}

// ---- firewalls

std::string blocked_text(const FirewallReading& reading) {
  std::vector<std::string> parts;
  if (reading.receiver_tcp == PortVerdict::Blocked)
    parts.push_back("TCP " + std::to_string(LISTEN_PORT) + " (the receiver)");
  if (reading.mdns_udp == PortVerdict::Blocked)
    parts.push_back("UDP " + std::to_string(MDNS_PORT) + " (multicast DNS)");
  return joined(parts, " and ");
}

bool blocks(const FirewallReading& reading) {
  return reading.receiver_tcp == PortVerdict::Blocked || reading.mdns_udp == PortVerdict::Blocked;
}

bool unjudged(const FirewallReading& reading) {
  return reading.receiver_tcp == PortVerdict::Unjudged || reading.mdns_udp == PortVerdict::Unjudged;
}

// A result for one firewall's reading; `fixes` gives the commands that open each port.
CheckResult firewall_result(std::string_view name, const std::optional<FirewallReading>& reading,
                            const std::string& tcp_fix, const std::string& udp_fix,
                            std::string_view scope = {}) {
  const std::string who(name);
  // A missing reading is a pass: not knowing the rules is no evidence that a port is closed.
  if (!reading) return pass("Firewall", who + ": could not read its report; not judged");
  if (!reading->active) return pass("Firewall", who + ": inactive");
  // Blocked is looked at before Unjudged, so one certain block is enough to fail. With TCP blocked
  // and UDP unjudged, the detail names TCP alone and only `tcp_fix` is offered.
  if (blocks(*reading)) {
    std::vector<std::string> fixes;
    if (reading->receiver_tcp == PortVerdict::Blocked) fixes.push_back(tcp_fix);
    if (reading->mdns_udp == PortVerdict::Blocked) fixes.push_back(udp_fix);
    return fail("Firewall", who + " drops " + blocked_text(*reading) + std::string(scope),
                joined(fixes, " && "));
  }
  if (unjudged(*reading))
    return pass("Firewall", who + ": rules too complex to judge here; check that TCP " +
                                std::to_string(LISTEN_PORT) + " and UDP " + std::to_string(MDNS_PORT) +
                                " may come in");
  return pass("Firewall", who + " lets TCP " + std::to_string(LISTEN_PORT) + " and UDP " +
                              std::to_string(MDNS_PORT) + " in");
}

// A command that ran and failed: refused for want of root, or broken.
std::optional<CheckResult> unreadable(std::string_view name, const CommandOutput& output, bool root) {
  // Nothing returned means the report can be parsed; otherwise the result is a pass that says why
  // this firewall was not judged.
  if (output.state == CommandOutput::State::Ran && output.exit_status == 0) return std::nullopt;
  const std::string who(name);
  if (output.state == CommandOutput::State::Failed)
    return pass("Firewall", who + ": could not run it; not judged");
  // Without root, a non-zero exit is put down to missing rights and the user is told how to run
  // again. With root that explanation is gone, so the report is simply called unreadable.
  if (!root) return pass("Firewall", who + ": " + NEEDS_ROOT);
  return pass("Firewall", who + ": its report could not be read; not judged");
}

bool present(const CommandOutput& output) {
  return output.state != CommandOutput::State::Absent;
}

// Judges each tool that is present on its own and gives one result for each. ufw and firewalld
// manage rules that live in iptables or nftables, so a single block may be reported under two
// names.
std::vector<CheckResult> check_linux_firewalls(const FirewallFacts& firewall) {
  std::vector<CheckResult> results;
  const std::string tcp = std::to_string(LISTEN_PORT);
  const std::string udp = std::to_string(MDNS_PORT);

  if (present(firewall.ufw_status)) {
    if (auto refused = unreadable("ufw", firewall.ufw_status, firewall.root)) {
      results.push_back(*refused);
    } else {
      results.push_back(firewall_result("ufw", read_ufw_status(firewall.ufw_status.output),
                                        "sudo ufw allow " + tcp + "/tcp", "sudo ufw allow " + udp + "/udp"));
    }
  }

  if (present(firewall.firewalld_state)) {
    const auto& state = firewall.firewalld_state;
    const bool running = state.state == CommandOutput::State::Ran && state.exit_status == 0 &&
                         state.output.starts_with("running");
    // Recognised by its text before unreadable() sees the exit status, because a non-zero status
    // would otherwise turn a stopped firewalld into a report that could not be read.
    if (state.state == CommandOutput::State::Ran && !running && state.output.starts_with("not running")) {
      results.push_back(pass("Firewall", "firewalld: inactive"));
    } else if (auto refused = unreadable("firewalld", state, firewall.root)) {
      results.push_back(*refused);
    } else if (auto refused_ports = unreadable("firewalld", firewall.firewalld_ports, firewall.root)) {
      // The zone is judged from ports and services together, as either may open a port. If one
      // list is unreadable no verdict is given, since the other alone could make an open port look
      // blocked.
      results.push_back(*refused_ports);
    } else if (auto refused_services = unreadable("firewalld", firewall.firewalld_services, firewall.root)) {
      results.push_back(*refused_services);
    } else {
      // --permanent changes only the stored configuration, so without the reload the running
      // firewall would keep dropping the traffic.
      const std::string reload = " && sudo firewall-cmd --reload";
      results.push_back(firewall_result(
          "firewalld",
          read_firewalld_zone(firewall.firewalld_ports.output, firewall.firewalld_services.output),
          "sudo firewall-cmd --permanent --add-port=" + tcp + "/tcp" + reload,
          "sudo firewall-cmd --permanent --add-service=mdns" + reload, " in its default zone"));
    }
  }

  if (present(firewall.nft_ruleset)) {
    if (auto refused = unreadable("nftables", firewall.nft_ruleset, firewall.root)) {
      results.push_back(*refused);
    } else {
      // The rule goes first in the chain that drops; where its names cannot be
      // shown, into the chain a stock Debian nftables.conf makes.
      const auto reading = read_nft_ruleset(firewall.nft_ruleset.output);
      const std::string chain =
          reading && !reading->blocking_chain.empty() ? reading->blocking_chain : "inet filter input";
      results.push_back(firewall_result("nftables", reading,
                                        "sudo nft insert rule " + chain + " tcp dport " + tcp + " accept",
                                        "sudo nft insert rule " + chain + " udp dport " + udp + " accept"));
    }
  }

  if (present(firewall.iptables_input)) {
    if (auto refused = unreadable("iptables", firewall.iptables_input, firewall.root)) {
      results.push_back(*refused);
    } else {
      // -I puts the rule at the head of INPUT, ahead of whatever drops the packet; a rule appended
      // with -A would come after it and have no effect.
      results.push_back(firewall_result("iptables", read_iptables_input(firewall.iptables_input.output),
                                        "sudo iptables -I INPUT -p tcp --dport " + tcp + " -j ACCEPT",
                                        "sudo iptables -I INPUT -p udp --dport " + udp + " -j ACCEPT"));
    }
  }

  // Keeps the list from being empty, so the user sees that firewalls were looked for.
  if (results.empty()) results.push_back(pass("Firewall", "none found (ufw, firewalld, nft, iptables)"));
  return results;
}

CheckResult check_windows_firewall(const WindowsFacts& windows) {
  if (windows.firewall_enabled == false) return pass("Firewall", "the Windows firewall is off");
  // Three outcomes: unset passes as unknown, true passes with the program named, and false goes on
  // to the failure below.
  if (!windows.firewall_allows)
    return pass("Firewall", "could not tell whether the Windows firewall lets this program in");
  if (*windows.firewall_allows)
    return pass("Firewall", "an inbound rule allows " + shown(windows.executable));
  // The detail shows a shortened path, but the command carries it at full length, because a rule
  // for a path cut with an ellipsis would match no program.
  return fail(
      "Firewall", "no enabled inbound rule allows " + shown(windows.executable),
      "in an administrator prompt: netsh advfirewall firewall add rule name=\"KESTO Receiver\" dir=in "
      "action=allow program=\"" +
          escape_unprintable(windows.executable) + "\" enable=yes");
}

}  // namespace

AddressKind classify_address(const InterfaceAddress& address) {
  // A kind supplied with the address wins over everything worked out below.
  if (address.kind) return *address.kind;
  const auto octets = ipv4_octets(address.address);
  // These two ranges settle the matter whatever the interface is called, so they are tested before
  // its name.
  if (octets && (*octets)[0] == 127) return AddressKind::Loopback;
  if (octets && (*octets)[0] == 169 && (*octets)[1] == 254) return AddressKind::LinkLocal;
  const std::string_view name = address.name;
  if (name == "lo") return AddressKind::Loopback;
  if (starts_with_any(name, {"docker", "br-", "virbr", "veth", "cni", "podman", "lxcbr"}))
    return AddressKind::Bridge;
  if (starts_with_any(name, {"tun", "tap", "wg", "tailscale", "zt", "ppp"})) return AddressKind::Vpn;
  // Guards the dereference below: text that is not a dotted IPv4 address and whose interface name
  // matched nothing ends here.
  if (!octets) return AddressKind::Public;
  const auto [a, b, c, d] = *octets;
  if (a == 100 && (b & 0xC0) == 64) return AddressKind::Vpn;  // 100.64/10, carrier-grade NAT
  if (a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168)) return AddressKind::PrivateLan;
  return AddressKind::Public;
}

CheckResult check_port(const SystemFacts& facts) {
  const std::string title = "Port " + std::to_string(LISTEN_PORT);
  const PortHolders& port = facts.tcp_port;
  // Tested before `in_use`, so that an unreadable state is not reported as a free port.
  if (!port.readable) return pass(title, "could not tell who holds it");
  if (!port.in_use) return pass(title, "free");
  const auto others = others_holding(facts, port);
  if (others.empty()) return pass(title, "held by " + processes_text(facts, port.processes));
  // Names and stops only the foreign holders; an instance of this program on the same port is left
  // out of both texts.
  return fail(title, "held by " + processes_text(facts, others), stop_commands(facts, others));
}

CheckResult check_addresses(const SystemFacts& facts) {
  std::vector<std::string> listed;
  bool reachable = false;
  for (const auto& address : facts.addresses) {
    const AddressKind kind = classify_address(address);
    // One reachable address is enough to pass, yet the loop goes on so that the detail lists them
    // all, with the kind that explains each judgement.
    reachable = reachable || reachable_by_phone(kind);
    listed.push_back(shown(address.name) + " " + shown(address.address) + " (" + kind_text(kind) + ")");
  }
  const std::string list = listed.empty() ? "none" : joined(listed, ", ");
  if (reachable) return pass("Addresses", list);
  return fail("Addresses", "none a phone can reach: " + list,
              "connect this computer to the same Wi-Fi or LAN as the phone");
}

CheckResult check_responder(const SystemFacts& facts) {
  const std::string title = "Multicast DNS";
  // Settles the responders for which the holders of UDP 5353 do not matter. Only avahi-daemon and
  // the receiver's own responder go on to the port test below.
  switch (facts.responder) {
    case ResponderKind::WindowsDnsSd:
      return pass(title, "the Windows DNS-SD service answers for the receiver");
    case ResponderKind::Missing:
      return fail(title, "this Windows has no DNS-SD service (DnsServiceRegister is missing from dnsapi.dll)",
                  "update to Windows 10 version 1809 or later");
    case ResponderKind::Unknown:
      return pass(title, "could not tell which responder would serve");
    case ResponderKind::AvahiDaemon:
    case ResponderKind::InProcess:
      break;
  }
  const PortHolders& mdns = facts.mdns_port;
  const std::string serves = responder_text(facts.responder) + " would answer for the receiver";
  if (!mdns.readable) return pass(title, serves + "; could not tell who holds UDP 5353");
  if (facts.responder == ResponderKind::AvahiDaemon) {
    const auto others = others_holding(facts, mdns, "avahi-daemon");
    // all_of is true for an empty list, so the empty case has to be answered first. One visible
    // foreign holder makes this false, and the check then fails and names the unseen ones as well.
    const bool unseen_only =
        std::all_of(others.begin(), others.end(), [](const ProcessRef& p) { return p.pid == 0; });
    if (others.empty()) return pass(title, serves);
    // A daemon of its own user holds 5353: unseen without root, and most likely it.
    if (unseen_only)
      return pass(title,
                  serves + "; UDP 5353 is held by a program this user cannot see (likely avahi-daemon)");
    return fail(title,
                serves + ", but " + processes_text(facts, others) +
                    " also holds UDP 5353: two responders answer unreliably",
                stop_commands(facts, others));
  }
  // The own responder: another stack on the port answers beside it, unreliably.
  const auto others = others_holding(facts, mdns);
  if (others.empty()) return pass(title, serves + "; no other program holds UDP 5353");
  // Taken before the general failure, whose fix would stop avahi-daemon; here the daemon is put to
  // use instead.
  const bool daemon_there =
      std::any_of(others.begin(), others.end(), [](const ProcessRef& p) { return p.name == "avahi-daemon"; });
  if (daemon_there)
    return fail(title,
                "avahi-daemon holds UDP 5353 but does not answer on the system bus, so the receiver would "
                "run a second responder",
                "enable-dbus=yes in /etc/avahi/avahi-daemon.conf, then sudo systemctl restart avahi-daemon");
  return fail(title,
              serves + ", but " + processes_text(facts, others) +
                  " holds UDP 5353 too: two responders answer unreliably",
              stop_commands(facts, others));
}

CheckResult check_discovery(const SystemFacts& facts) {
  const std::string title = "Discovery";
  const std::string service = std::string(SERVICE_TYPE) + "." + SERVICE_DOMAIN;
  // Splits a port in use into two cases: held only by this program, so a receiver runs, or held by
  // at least one other program, so it is taken. Everything below chooses its fix from this.
  const bool receiver_runs = facts.tcp_port.in_use && others_holding(facts, facts.tcp_port).empty();
  const bool port_taken = facts.tcp_port.in_use && !receiver_runs;
  // When the port is taken, starting the receiver cannot work until the holder is gone, so the
  // port check's stop commands come first.
  const std::string start_fix =
      port_taken ? check_port(facts).fix + ", then start kesto-receiver" : "start kesto-receiver";

  // A failed browse says nothing about who is on the network. With the port in use or the
  // responder check failing, the responder's fix is given; with neither, the advice is to start
  // the receiver.
  if (facts.browse.error) {
    return fail(title, "could not browse for " + service + ": " + shown(*facts.browse.error),
                facts.tcp_port.in_use || !check_responder(facts).passed ? responder_fix(facts) : start_fix);
  }
  const auto local = this_machines_addresses(facts);
  std::vector<std::string> here, elsewhere;
  for (const auto& receiver : receivers_from(facts.browse.found)) {
    // A receiver belongs to this computer when any address it advertises is also a local one. Its
    // name is not used, as two machines may advertise the same. One that advertises no address is
    // listed as elsewhere.
    const bool ours = std::any_of(
        receiver.addresses.begin(), receiver.addresses.end(),
        [&](const std::string& a) { return std::find(local.begin(), local.end(), a) != local.end(); });
    if (ours) {
      here.push_back(shown(receiver.name));
    } else {
      const std::string address =
          receiver.addresses.empty() ? "no address" : shown(receiver.addresses.front());
      elsewhere.push_back(shown(receiver.name) + " (" + address + ")");
    }
  }
  constexpr std::size_t MAX_LISTED = 5;
  const auto list = [](std::vector<std::string> names) {
    // Seven names become the first five and "and 2 more". The lambda takes its list by value, so
    // shortening it leaves the caller's list whole.
    if (names.size() > MAX_LISTED) {
      const std::size_t more = names.size() - MAX_LISTED;
      names.resize(MAX_LISTED);
      names.push_back("and " + std::to_string(more) + " more");
    }
    return joined(names, ", ");
  };
  const std::string others = elsewhere.empty() ? "" : "; elsewhere on the network: " + list(elsewhere);
  // One local receiver seen is enough to pass; those elsewhere are added for information only.
  if (!here.empty()) return pass(title, "seen from this computer: " + list(here) + others);
  const std::string detail = "this computer's receiver is not seen on the network" + others;
  // Whether a receiver runs is unknown here, so the fix covers both cases. This has to come before
  // the tests of `in_use`, which would claim that none runs.
  if (!facts.tcp_port.readable)
    return fail(title, detail, "start kesto-receiver; if it runs: " + responder_fix(facts));
  if (!facts.tcp_port.in_use || port_taken)
    return fail(title, detail + " (no receiver runs here)", start_fix);
  // What remains is a receiver that runs but is not seen, which points at the responder and not at
  // the port.
  return fail(title, detail, responder_fix(facts));
}

std::vector<CheckResult> check_firewalls(const SystemFacts& facts) {
  // Windows facts take precedence. With neither set of facts the list is empty and the report has
  // no firewall line at all.
  if (facts.windows) return {check_windows_firewall(*facts.windows)};
  if (facts.firewall) return check_linux_firewalls(*facts.firewall);
  return {};
}

CheckResult check_network_profile(const WindowsFacts& windows) {
  const std::string title = "Network profile";
  // Unset means the profiles could not be read, while an empty list means nothing is connected;
  // both pass, with different details.
  if (!windows.profiles) return pass(title, "could not tell");
  if (windows.profiles->empty()) return pass(title, "no connected network");
  std::vector<std::string> listed, fixes;
  for (const auto& profile : *windows.profiles) {
    listed.push_back(shown(profile.name) + (profile.is_public ? " (public)" : " (private)"));
    if (profile.is_public) {
      // PowerShell quotes: a ' inside is written twice.
      std::string alias;
      // The listing shortens the name, but the command needs it at full length to name the
      // interface. "Lab's LAN" becomes 'Lab''s LAN'; without the doubling, the quote would end the
      // string early.
      for (char c : escape_unprintable(profile.name))
        alias += c == '\'' ? std::string("''") : std::string(1, c);
      // One command for each public network. Single quotes also keep PowerShell from expanding a $
      // in the name.
      fixes.push_back("Set-NetConnectionProfile -InterfaceAlias '" + alias + "' -NetworkCategory Private");
    }
  }
  if (fixes.empty()) return pass(title, joined(listed, ", "));
  return fail(title, joined(listed, ", ") + ": Windows hides this computer on a public network",
              "in an administrator PowerShell: " + joined(fixes, "; "));
}

// Runs every check that has facts to work on; a failure does not stop the later ones. The order
// affects only the report, because check_discovery works out the port and responder results it
// needs by itself.
std::vector<CheckResult> run_checks(const SystemFacts& facts) {
  std::vector<CheckResult> results{check_port(facts), check_addresses(facts), check_responder(facts),
                                   check_discovery(facts)};
  for (auto& result : check_firewalls(facts)) results.push_back(std::move(result));
  // The profile check takes the Windows facts by reference, so it is called only when they are
  // there.
  if (facts.windows) results.push_back(check_network_profile(*facts.windows));
  return results;
}

}  // namespace kesto::doctor
