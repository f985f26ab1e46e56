/*
 * Checks what the doctor concludes about a computer by handing it made-up facts instead of looking
 * at the machine. healthy() supplies facts that pass; a test changes those its case is about, runs
 * one check and compares verdict, detail and advice word for word. The later tests feed raw text,
 * malformed and oversized samples included, to the parsers behind those facts. Firewalls are
 * covered at both levels: from a tool's output to a verdict per port, and from such output to the
 * line the user reads. Most cases sit in tables, and the label handed to expect_result or
 * expect_verdicts names the row that failed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doctor/checks.h"
#include "doctor/firewall_rules.h"
#include "doctor/proc_net.h"
#include "doctor/report.h"

namespace kesto::doctor {
namespace {

// Differs from receiver_process()'s default pid, so the port table can tell this very process from
// a second copy of the same program.
constexpr std::uint32_t OWN_PID = 4242;
// The two identities share their first number and differ only in the second, so a comparison that
// stopped at the first would take the other program for this one.
constexpr FileIdentity OWN_PROGRAM{2049, 1311};
constexpr FileIdentity OTHER_PROGRAM{2049, 1312};
// User ids are text because the Windows cases use SIDs where Posix has a number.
const std::string OWN_USER = "1000";

// The receiver, started by this user from this program's file.
ProcessRef receiver_process(std::uint32_t pid = 977) {
  // Carries the file identity and user that healthy() declares as its own. That match, not the
  // name, is what lets check_port accept the holder as the receiver.
  return {pid, "kesto-receiver", "", "/usr/bin/kesto-receiver", OWN_PROGRAM, OWN_USER};
}

// The default address is the one healthy() gives wlan0, and that makes the service count as this
// computer's. With another address the same name is reported as elsewhere on the network, as the
// discovery table shows.
platform::FoundService office_pc(std::string address = "192.168.1.20") {
  return {"Office-PC",
          "Office-PC.local.",
          {address},
          5960,
          {{"v", "1"}, {"proto", "ktp"}, {"name", "Office PC"}}};
}

// A command that ran and left output. A non-zero status still counts as Ran, because tools refuse
// an ordinary user or report "not running" that way; State::Failed is kept for a command that gave
// no usable answer, such as one that timed out.
CommandOutput ran(std::string output, int status = 0) {
  return {CommandOutput::State::Ran, status, std::move(output)};
}

// A computer where the phone finds the receiver: it runs, on a LAN, seen, no firewall.
SystemFacts healthy() {
  SystemFacts facts;
  facts.own_pid = OWN_PID;
  facts.own_program = OWN_PROGRAM;
  facts.own_user = OWN_USER;
  // The first flag says whether the socket tables could be read, the second whether the port is
  // held: {true, false} means free, {false, false} means nobody can tell.
  facts.tcp_port = {true, true, {receiver_process()}};
  facts.mdns_port = {true, true, {{611, "avahi-daemon", "avahi-daemon.service"}}};
  // Loopback alone would fail the address check; wlan0 is the entry a phone can reach, and it has
  // to keep the address that office_pc() announces.
  facts.addresses = {{"lo", "127.0.0.1", {}}, {"wlan0", "192.168.1.20", {}}};
  facts.responder = ResponderKind::AvahiDaemon;
  facts.browse.found = {office_pc()};
  // Present but blank means that firewalls were looked for and none was found, which passes. An
  // unset optional is a different state, used by the Windows test.
  facts.firewall = FirewallFacts{};
  return facts;
}

// The parts of a CheckResult that vary from row to row; titles are compared by the tests
// themselves.
struct Expected {
  bool passed;
  std::string detail;
  std::string fix;
};

void expect_result(const CheckResult& result, const Expected& expected, const std::string& label) {
  EXPECT_EQ(result.passed, expected.passed) << label;
  EXPECT_EQ(result.detail, expected.detail) << label;
  EXPECT_EQ(result.fix, expected.fix) << label;
  // Holds the table to a rule as well: a row that expected a pass together with some advice would
  // satisfy the three comparisons above, and is caught here.
  if (result.passed) {
    EXPECT_EQ(result.fix, "") << label;
  }
}

// The advice follows from how the holder can be stopped: a plain process by its pid, a service
// through its unit, since systemd may start a killed one again, and an unseen owner by running the
// doctor as root first. Unreadable tables pass with a note, because not knowing is no proof of a
// problem.
TEST(DoctorPort, NamesWhoHoldsIt) {
  struct Case {
    const char* label;
    PortHolders port;
    Expected expected;
  };
  // In the unseen case, {{}} is a list with one blank holder, not an empty list: the port is held,
  // but nothing is known about who holds it. The name with an escape byte must come out as visible
  // text, or printing the report would clear the user's terminal.
  const Case cases[] = {
      {"free", {true, false, {}}, {true, "free", ""}},
      {"this process",
       {true, true, {{OWN_PID, "kesto-receiver", ""}}},
       {true, "held by this program (pid 4242)", ""}},
      {"another receiver",
       {true, true, {receiver_process()}},
       {true, "held by kesto-receiver (pid 977)", ""}},
      {"nginx", {true, true, {{812, "nginx", ""}}}, {false, "held by nginx (pid 812)", "kill 812"}},
      {"nginx as a service",
       {true, true, {{812, "nginx", "nginx.service"}}},
       {false, "held by nginx (pid 812)", "sudo systemctl stop nginx.service"}},
      {"owner unseen without root",
       {true, true, {{}}},
       {false, "held by a program this user cannot see",
        "run `sudo kesto-receiver --doctor` to see which program it is, then stop it"}},
      {"a hostile name",
       {true, true, {{5, "evil\x1b[2J", ""}}},
       {false, "held by evil\\u{1b}[2J (pid 5)", "kill 5"}},
      {"tables unreadable", {false, false, {}}, {true, "could not tell who holds it", ""}},
  };
  for (const Case& c : cases) {
    // Each row starts from fresh facts, so nothing set for one case leaks into the next.
    SystemFacts facts = healthy();
    facts.tcp_port = c.port;
    const CheckResult result = check_port(facts);
    EXPECT_EQ(result.title, "Port 5960");
    expect_result(result, c.expected, c.label);
  }
}

// Only this program's own file, run for this user, is this program: anyone
// may start a program of that name on the port, and it would get the phone's files.
TEST(DoctorPort, AHolderNamedAsThisProgramMustBeIt) {
  // Has 329 characters, while a shown path stops at 200: the expected text keeps the 14 characters
  // up to the second folder's slash and 186 of the 300 d's, then "…" and the pid.
  const std::string long_path = "/home/mallory/" + std::string(300, 'd') + "/kesto-receiver";
  struct Case {
    const char* label;
    ProcessRef holder;
    Expected expected;
    // Posix unless a row says otherwise, so only the Windows rows name a platform.
    Platform platform = Platform::Posix;
  };
  // The file's identity is weighed together with the user, and the name only shapes the wording.
  // This program's file under another name passes, while the right name on another file fails, and
  // so does the right file run by another user, root included. An unknown user fails on Posix but
  // passes on Windows when the file matches. On Posix the kill command gets sudo only when the
  // holder's user is known and is not this one, so an unknown user gives plain "kill 977". Linux
  // appends " (deleted)" to the path of a program whose file is gone.
  const Case cases[] = {
      {"this file, this user", receiver_process(), {true, "held by kesto-receiver (pid 977)", ""}},
      {"this file by another name",
       {977, "kr", "", "/usr/local/bin/kr", OWN_PROGRAM, OWN_USER},
       {true, "held by kr (pid 977)", ""}},
      {"another file",
       {977, "kesto-receiver", "", "/tmp/x/kesto-receiver", OTHER_PROGRAM, OWN_USER},
       {false, "held by another program named kesto-receiver: /tmp/x/kesto-receiver (pid 977)", "kill 977"}},
      {"another file, another user, in a unit",
       {977, "kesto-receiver", "kesto.service", "/opt/k/kesto-receiver", OTHER_PROGRAM, "1001"},
       {false, "held by another program named kesto-receiver: /opt/k/kesto-receiver (pid 977)",
        "sudo systemctl stop kesto.service"}},
      {"this file, another user",
       {977, "kesto-receiver", "", "/usr/bin/kesto-receiver", OWN_PROGRAM, "1001"},
       {false, "held by another user's kesto-receiver: /usr/bin/kesto-receiver (pid 977)", "sudo kill 977"}},
      {"this file, root",
       {977, "kesto-receiver", "", "/usr/bin/kesto-receiver", OWN_PROGRAM, "0"},
       {false, "held by another user's kesto-receiver: /usr/bin/kesto-receiver (pid 977)", "sudo kill 977"}},
      {"its file replaced since it started",
       {977, "kesto-receiver", "", "/usr/bin/kesto-receiver (deleted)", OTHER_PROGRAM, OWN_USER},
       {false,
        "held by kesto-receiver (pid 977), whose program file /usr/bin/kesto-receiver was deleted or "
        "replaced "
        "since it started",
        "kill 977"}},
      {"another user's, its file deleted",
       {977, "kesto-receiver", "", "/tmp/k (deleted)", OTHER_PROGRAM, "1001"},
       {false, "held by another program named kesto-receiver: /tmp/k (deleted) (pid 977)", "sudo kill 977"}},
      {"only the name is known",
       {977, "kesto-receiver", ""},
       {false, "held by a program named kesto-receiver that could not be checked (pid 977)", "kill 977"}},
      {"its file unreadable",
       {977, "kesto-receiver", "", "", std::nullopt, "1001"},
       {false, "held by a program named kesto-receiver that could not be checked (pid 977)",
        "sudo kill 977"}},
      {"this file, its user unreadable",
       {977, "", "", "/usr/bin/kesto-receiver", OWN_PROGRAM, std::nullopt},
       {false, "held by a program that could not be checked (pid 977)", "kill 977"}},
      {"another program, its file unreadable",
       {812, "nginx", "", "", std::nullopt, "33"},
       {false, "held by nginx (pid 812)", "sudo kill 812"}},
      {"a hostile path",
       {977, "kesto-receiver", "", "/tmp/\x1b[2J/kesto-receiver", OTHER_PROGRAM, OWN_USER},
       {false, "held by another program named kesto-receiver: /tmp/\\u{1b}[2J/kesto-receiver (pid 977)",
        "kill 977"}},
      {"a long path",
       {977, "kesto-receiver", "", long_path, OTHER_PROGRAM, OWN_USER},
       {false,
        "held by another program named kesto-receiver: " + long_path.substr(0, 200) + "\u2026 (pid 977)",
        "kill 977"}},
      {"Windows, this file, its user unreadable",
       {977, "kesto-receiver.exe", "", "C:\\Apps\\kesto-receiver.exe", OWN_PROGRAM, std::nullopt},
       {true, "held by kesto-receiver.exe (pid 977)", ""},
       Platform::Windows},
      {"Windows, this file, another user",
       {977, "kesto-receiver.exe", "", "C:\\Apps\\kesto-receiver.exe", OWN_PROGRAM, "S-1-5-21-7-1002"},
       {false, "held by another user's kesto-receiver.exe: C:\\Apps\\kesto-receiver.exe (pid 977)",
        "taskkill /PID 977"},
       Platform::Windows},
      {"Windows, another file",
       {977, "kesto-receiver.exe", "", "C:\\Temp\\kesto-receiver.exe", OTHER_PROGRAM, std::nullopt},
       {false, "held by another program named kesto-receiver.exe: C:\\Temp\\kesto-receiver.exe (pid 977)",
        "taskkill /PID 977"},
       Platform::Windows},
      {"Windows, its file unreadable",
       {977, "kesto-receiver.exe", ""},
       {false, "held by a program named kesto-receiver.exe that could not be checked (pid 977)",
        "taskkill /PID 977"},
       Platform::Windows},
  };
  for (const Case& c : cases) {
    SystemFacts facts = healthy();
    facts.platform = c.platform;
    // The own user has to change with the platform, or a SID would be compared with a Posix
    // number. The "another user" row ends in 1002 against 1001 here, so the two differ in the last
    // digit alone.
    if (c.platform == Platform::Windows) facts.own_user = "S-1-5-21-7-1001";
    facts.tcp_port = {true, true, {c.holder}};
    expect_result(check_port(facts), c.expected, c.label);
    // The discovery check takes such a holder for no receiver of this computer.
    facts.browse.found.clear();
    // With nothing found, the detail must explain itself, and that shows whether the holder was
    // counted as a receiver. The closing note has to appear exactly when check_port rejected the
    // holder, so both checks keep the same idea of who is the receiver.
    const CheckResult discovery = check_discovery(facts);
    EXPECT_EQ(discovery.detail.ends_with("(no receiver runs here)"), !c.expected.passed) << c.label;
  }
}

// One address of a reachable kind is enough to pass, and the detail then still lists the others
// with their kinds, as the docker and wlan row shows. Without one, the same list follows "none a
// phone can reach".
TEST(DoctorAddresses, NeedsOneAPhoneCanReach) {
  const std::string fix = "connect this computer to the same Wi-Fi or LAN as the phone";
  struct Case {
    const char* label;
    std::vector<InterfaceAddress> addresses;
    Expected expected;
  };
  // An unset kind is worked out from the interface name and the address; a kind given by the
  // platform is shown as it stands, as in the WSL row. Two rows sit near the borders of address
  // ranges: the private 172 block covers second numbers 16 to 31, so 172.32 is already public, and
  // the shared block at 100 covers 64 to 127, so 100.100 falls inside it and is listed as a VPN.
  const Case cases[] = {
      {"only loopback",
       {{"lo", "127.0.0.1", {}}},
       {false, "none a phone can reach: lo 127.0.0.1 (loopback)", fix}},
      {"docker and wlan",
       {{"docker0", "172.17.0.1", {}}, {"wlan0", "192.168.1.20", {}}},
       {true, "docker0 172.17.0.1 (container bridge), wlan0 192.168.1.20 (private LAN)", ""}},
      {"only a VPN", {{"tun0", "10.8.0.2", {}}}, {false, "none a phone can reach: tun0 10.8.0.2 (VPN)", fix}},
      {"carrier-grade NAT",
       {{"eth0", "100.100.1.2", {}}},
       {false, "none a phone can reach: eth0 100.100.1.2 (VPN)", fix}},
      {"link-local only",
       {{"eth0", "169.254.7.1", {}}},
       {false, "none a phone can reach: eth0 169.254.7.1 (link-local)", fix}},
      {"public", {{"eth0", "203.0.113.5", {}}}, {true, "eth0 203.0.113.5 (public)", ""}},
      {"172.32 is not private", {{"eth0", "172.32.0.1", {}}}, {true, "eth0 172.32.0.1 (public)", ""}},
      {"the platform knows the kind",
       {{"vEthernet (WSL)", "172.20.0.1", AddressKind::Bridge}},
       {false, "none a phone can reach: vEthernet (WSL) 172.20.0.1 (container bridge)", fix}},
      {"no address", {}, {false, "none a phone can reach: none", fix}},
  };
  for (const Case& c : cases) {
    SystemFacts facts = healthy();
    facts.addresses = c.addresses;
    expect_result(check_addresses(facts), c.expected, c.label);
  }
}

// Whether a holder of UDP 5353 is a problem depends on who would answer. avahi-daemon is expected
// there when it does the answering, but becomes a conflict when the receiver would have to answer
// by itself.
TEST(DoctorResponder, OneResponderOnUdp5353) {
  // Openings shared by several expected details: one for answers left to the daemon, the other for
  // answers given by the receiver.
  const std::string daemon = "avahi-daemon would answer for the receiver";
  const std::string own = "the receiver's own responder would answer for the receiver";
  struct Case {
    const char* label;
    ResponderKind responder;
    PortHolders mdns;
    Expected expected;
  };
  // A receiver holding the port counts as no other program. Conflicts get different advice: an
  // ordinary program is killed, systemd-resolved only has its multicast part switched off because
  // it also resolves ordinary names, and an avahi-daemon that is cut off from the system bus is
  // reconnected to it, so that the receiver needs no responder of its own.
  const Case cases[] = {
      {"the daemon holds it",
       ResponderKind::AvahiDaemon,
       {true, true, {{611, "avahi-daemon", ""}}},
       {true, daemon, ""}},
      {"the daemon, unseen",
       ResponderKind::AvahiDaemon,
       {true, true, {{}}},
       {true, daemon + "; UDP 5353 is held by a program this user cannot see (likely avahi-daemon)", ""}},
      {"own, port free",
       ResponderKind::InProcess,
       {true, false, {}},
       {true, own + "; no other program holds UDP 5353", ""}},
      {"own, held by a receiver",
       ResponderKind::InProcess,
       {true, true, {receiver_process()}},
       {true, own + "; no other program holds UDP 5353", ""}},
      {"own, another program",
       ResponderKind::InProcess,
       {true, true, {{77, "mdnsd", ""}}},
       {false, own + ", but mdnsd (pid 77) holds UDP 5353 too: two responders answer unreliably", "kill 77"}},
      {"own, systemd-resolved",
       ResponderKind::InProcess,
       {true, true, {{300, "systemd-resolve", "systemd-resolved.service"}}},
       {false, own + ", but systemd-resolve (pid 300) holds UDP 5353 too: two responders answer unreliably",
        "set MulticastDNS=no in /etc/systemd/resolved.conf, then sudo systemctl restart systemd-resolved"}},
      {"own, daemon off the bus",
       ResponderKind::InProcess,
       {true, true, {{611, "avahi-daemon", ""}}},
       {false,
        "avahi-daemon holds UDP 5353 but does not answer on the system bus, so the receiver would run a "
        "second "
        "responder",
        "enable-dbus=yes in /etc/avahi/avahi-daemon.conf, then sudo systemctl restart avahi-daemon"}},
      {"Windows",
       ResponderKind::WindowsDnsSd,
       {},
       {true, "the Windows DNS-SD service answers for the receiver", ""}},
      {"Windows without DNS-SD",
       ResponderKind::Missing,
       {},
       {false, "this Windows has no DNS-SD service (DnsServiceRegister is missing from dnsapi.dll)",
        "update to Windows 10 version 1809 or later"}},
      {"unknown", ResponderKind::Unknown, {}, {true, "could not tell which responder would serve", ""}},
  };
  for (const Case& c : cases) {
    SystemFacts facts = healthy();
    facts.responder = c.responder;
    // The Windows and unknown rows leave this blank: their expected texts come from the kind of
    // responder and mention no holder.
    facts.mdns_port = c.mdns;
    const CheckResult result = check_responder(facts);
    EXPECT_EQ(result.title, "Multicast DNS");
    expect_result(result, c.expected, c.label);
  }
}

// Seen means that a found service has one of this computer's addresses. When it is not seen, the
// state of TCP 5960 picks the advice, and services found elsewhere are listed but do not make the
// check pass.
TEST(DoctorDiscovery, SeenOrWhyNot) {
  const std::string not_seen = "this computer's receiver is not seen on the network";
  struct Case {
    const char* label;
    PortHolders port;
    std::vector<platform::FoundService> found;
    std::optional<std::string> error;
    ResponderKind responder;
    Expected expected;
  };
  // The three port states that steer the advice: held by the receiver means restart, free means
  // start, and held by something else means stop that first.
  const PortHolders receiver{true, true, {receiver_process()}};
  const PortHolders free{true, false, {}};
  const PortHolders nginx{true, true, {{812, "nginx", ""}}};
  // A port that could not be read gives no hint whether a receiver runs, so that row expects both:
  // start it, or restart it if it is running. With avahi-daemon answering, the daemon is restarted
  // before the receiver. A browse error replaces the whole "not seen" explanation, since nothing
  // was learnt about the network.
  const Case cases[] = {
      {"seen",
       receiver,
       {office_pc()},
       {},
       ResponderKind::AvahiDaemon,
       {true, "seen from this computer: Office PC", ""}},
      {"seen, and another elsewhere",
       receiver,
       {office_pc(), office_pc("192.168.1.7")},
       {},
       ResponderKind::AvahiDaemon,
       {true, "seen from this computer: Office PC; elsewhere on the network: Office PC (192.168.1.7)", ""}},
      {"not seen, port free",
       free,
       {},
       {},
       ResponderKind::AvahiDaemon,
       {false, not_seen + " (no receiver runs here)", "start kesto-receiver"}},
      {"only elsewhere, port free",
       free,
       {office_pc("192.168.1.7")},
       {},
       ResponderKind::AvahiDaemon,
       {false, not_seen + "; elsewhere on the network: Office PC (192.168.1.7) (no receiver runs here)",
        "start kesto-receiver"}},
      {"not seen, port held by the receiver",
       receiver,
       {},
       {},
       ResponderKind::AvahiDaemon,
       {false, not_seen, "sudo systemctl restart avahi-daemon, then restart kesto-receiver"}},
      {"not seen, own responder",
       receiver,
       {},
       {},
       ResponderKind::InProcess,
       {false, not_seen, "restart kesto-receiver"}},
      {"not seen, port held by another",
       nginx,
       {},
       {},
       ResponderKind::AvahiDaemon,
       {false, not_seen + " (no receiver runs here)", "kill 812, then start kesto-receiver"}},
      {"not seen, port unknown",
       {false, false, {}},
       {},
       {},
       ResponderKind::InProcess,
       {false, not_seen, "start kesto-receiver; if it runs: restart kesto-receiver"}},
      {"no DNS-SD to browse with",
       free,
       {},
       "this system has no DNS-SD service",
       ResponderKind::Missing,
       {false, "could not browse for _duvivaduz._tcp.local.: this system has no DNS-SD service",
        "update to Windows 10 version 1809 or later"}},
      {"browse failed",
       free,
       {},
       "cannot start mDNS browsing: Not permitted",
       ResponderKind::InProcess,
       {false, "could not browse for _duvivaduz._tcp.local.: cannot start mDNS browsing: Not permitted",
        "start kesto-receiver"}},
  };
  for (const Case& c : cases) {
    SystemFacts facts = healthy();
    facts.tcp_port = c.port;
    // An unset error with an empty list means that browsing worked and saw nothing, which is a
    // different outcome from browsing that failed.
    facts.browse = {c.error, c.found};
    facts.responder = c.responder;
    // healthy() has avahi-daemon on UDP 5353, which would be a conflict in the InProcess rows and
    // put the responder's advice in place of the one under test. An unheld port keeps that out.
    facts.mdns_port = {true, false, {}};
    const CheckResult result = check_discovery(facts);
    EXPECT_EQ(result.title, "Discovery");
    expect_result(result, c.expected, c.label);
  }
}

// A conflict on UDP 5353 explains why the receiver is not seen, so discovery passes on the
// responder check's advice. Without the second responder, the same facts lead to "restart
// kesto-receiver", as in the table above.
TEST(DoctorDiscovery, ARespondersProblemIsTheFix) {
  SystemFacts facts = healthy();
  facts.responder = ResponderKind::InProcess;
  facts.mdns_port = {true, true, {{77, "mdnsd", ""}}};
  facts.browse.found.clear();
  EXPECT_EQ(check_discovery(facts).fix, "kill 77");
}

// Neither needed port is opened here: the rules cover port 22 and the OpenSSH profile, so the
// incoming default of deny decides for both TCP 5960 and UDP 5353.
constexpr const char* UFW_DENY = R"(Status: active
Logging: on (low)
Default: deny (incoming), allow (outgoing), disabled (routed)
New profiles: skip

To                         Action      From
--                         ------      ----
22/tcp                     ALLOW IN    Anywhere
OpenSSH                    ALLOW IN    Anywhere
22/tcp (v6)                ALLOW IN    Anywhere (v6)
)";

// The second rule opens UDP 5353 by range, as 5353 lies between 5000 and 6000. That range also
// spans 5960, but for UDP only, so TCP needs the rule above it.
constexpr const char* UFW_ALLOWS = R"(Status: active
Default: deny (incoming), allow (outgoing), disabled (routed)

To                         Action      From
--                         ------      ----
5960/tcp                   ALLOW IN    Anywhere
5000:6000/udp              ALLOW IN    Anywhere
)";

// A chain that drops by default with three accepting rules. Loopback and established traffic say
// nothing about a phone's new connection; the third rule lets TCP 5960 in through a set, with a
// counter between match and verdict that must not disturb the reading. UDP 5353 matches none of
// them and falls to the policy.
constexpr const char* NFT_DROP_ACCEPT_5960 = R"({"nftables": [
 {"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}},
 {"table": {"family": "inet", "name": "filter", "handle": 1}},
 {"chain": {"family": "inet", "table": "filter", "name": "input", "handle": 1, "type": "filter",
            "hook": "input", "prio": 0, "policy": "drop"}},
 {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 4, "expr": [
   {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "lo"}}, {"accept": null}]}},
 {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 5, "expr": [
   {"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": ["established", "related"]}},
   {"accept": null}]}},
 {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 6, "expr": [
   {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}},
              "right": {"set": [22, 5960]}}}, {"counter": {"packets": 0, "bytes": 0}}, {"accept": null}]}}
]})";

// Only a drop that can be shown fails. A firewall that is inactive, unreadable, too slow or too
// complex to follow passes with a note. The expected value is a list because check_firewalls
// returns a list of results.
TEST(DoctorFirewall, EachFirewallsReport) {
  const std::string udp_ufw = "sudo ufw allow 5353/udp";
  struct Case {
    const char* label;
    FirewallFacts firewall;
    std::vector<Expected> expected;
  };
  FirewallFacts none;
  FirewallFacts ufw_deny;
  ufw_deny.ufw_status = ran(UFW_DENY);
  FirewallFacts ufw_allows;
  ufw_allows.ufw_status = ran(UFW_ALLOWS);
  FirewallFacts ufw_inactive;
  ufw_inactive.ufw_status = ran("Status: inactive\n");
  FirewallFacts ufw_refused;
  // Exit status 1 and the text about root together stand for a refusal, which leads to the advice
  // to run the doctor with sudo.
  ufw_refused.ufw_status = ran("ERROR: You need to be root to run this script\n", 1);
  FirewallFacts firewalld;
  // firewalld is described by three commands. The mdns service already lets UDP 5353 in and port
  // 8080 is beside the point, so only TCP 5960 remains to be opened.
  firewalld.firewalld_state = ran("running\n");
  firewalld.firewalld_ports = ran("8080/tcp\n");
  firewalld.firewalld_services = ran("dhcpv6-client mdns ssh\n");
  FirewallFacts firewalld_off;
  // A non-zero status here is an answer, not a failure: the daemon is reported as inactive.
  firewalld_off.firewalld_state = ran("not running\n", 252);
  FirewallFacts nft;
  nft.nft_ruleset = ran(NFT_DROP_ACCEPT_5960);
  FirewallFacts nft_empty;
  nft_empty.nft_ruleset = ran(R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})");
  FirewallFacts iptables;
  iptables.iptables_input =
      ran("-P INPUT DROP\n-A INPUT -i lo -j ACCEPT\n-A INPUT -p udp -m udp --dport 5353 -j ACCEPT\n");
  FirewallFacts iptables_refused;
  iptables_refused.iptables_input =
      ran("iptables v1.8.9 (nf_tables): Could not fetch rule set generation id: Permission denied (you must "
          "be root)\n",
          4);
  // The same refusal seen by root: advice to use sudo would lead nowhere, so the report is called
  // unreadable instead.
  FirewallFacts iptables_root_garbage = iptables_refused;
  iptables_root_garbage.root = true;
  FirewallFacts iptables_timeout;
  iptables_timeout.iptables_input = {CommandOutput::State::Failed, 0,
                                     "/usr/sbin/iptables did not finish in time"};
  // The listing of INPUT does not include the rules of the chain it jumps to, so neither port can
  // be judged from it despite the DROP policy.
  FirewallFacts iptables_jumps;
  iptables_jumps.iptables_input = ran("-P INPUT DROP\n-A INPUT -j ufw-before-input\n");

  // The nft and iptables commands insert at the head of the chain, ahead of whatever drops the
  // packet; a rule added at the end could come too late. When both ports are closed, the two
  // commands are joined with &&, and when one is open, only the other gets a command.
  const Case cases[] = {
      {"none", none, {{true, "none found (ufw, firewalld, nft, iptables)", ""}}},
      {"ufw denies",
       ufw_deny,
       {{false, "ufw drops TCP 5960 (the receiver) and UDP 5353 (multicast DNS)",
         "sudo ufw allow 5960/tcp && " + udp_ufw}}},
      {"ufw allows", ufw_allows, {{true, "ufw lets TCP 5960 and UDP 5353 in", ""}}},
      {"ufw inactive", ufw_inactive, {{true, "ufw: inactive", ""}}},
      {"ufw needs root",
       ufw_refused,
       {{true, "ufw: could not read (needs root): run `sudo kesto-receiver --doctor`", ""}}},
      {"firewalld without the port",
       firewalld,
       {{false, "firewalld drops TCP 5960 (the receiver) in its default zone",
         "sudo firewall-cmd --permanent --add-port=5960/tcp && sudo firewall-cmd --reload"}}},
      {"firewalld off", firewalld_off, {{true, "firewalld: inactive", ""}}},
      {"nft drop policy, 5960 accepted",
       nft,
       {{false, "nftables drops UDP 5353 (multicast DNS)",
         "sudo nft insert rule inet filter input udp dport 5353 accept"}}},
      {"nft empty", nft_empty, {{true, "nftables: inactive", ""}}},
      {"iptables",
       iptables,
       {{false, "iptables drops TCP 5960 (the receiver)",
         "sudo iptables -I INPUT -p tcp --dport 5960 -j ACCEPT"}}},
      {"iptables needs root",
       iptables_refused,
       {{true, "iptables: could not read (needs root): run `sudo kesto-receiver --doctor`", ""}}},
      {"iptables refused root",
       iptables_root_garbage,
       {{true, "iptables: its report could not be read; not judged", ""}}},
      {"iptables too slow", iptables_timeout, {{true, "iptables: could not run it; not judged", ""}}},
      {"iptables jumps",
       iptables_jumps,
       {{true, "iptables: rules too complex to judge here; check that TCP 5960 and UDP 5353 may come in",
         ""}}},
  };
  for (const Case& c : cases) {
    SystemFacts facts = healthy();
    facts.firewall = c.firewall;
    const auto results = check_firewalls(facts);
    // An assertion that ends the test, because the loop below indexes the expected list by the
    // position in the results and would run past its end if there were more of them.
    ASSERT_EQ(results.size(), c.expected.size()) << c.label;
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].title, "Firewall");
      expect_result(results[i], c.expected[i], c.label);
    }
  }
}

// Takes one set of Windows facts through several checks in turn, changing it on the way, so the
// order of the steps matters: the later expectations rely on the facts replaced in the middle.
TEST(DoctorWindows, ProfileRuleAndDnsSd) {
  SystemFacts facts = healthy();
  facts.platform = Platform::Windows;
  // ufw, nftables and the like do not exist here; with these facts unset, the verdict has to come
  // from the WindowsFacts below.
  facts.firewall.reset();
  facts.responder = ResponderKind::WindowsDnsSd;
  facts.mdns_port = {false, false, {}};
  WindowsFacts windows;
  windows.executable = R"(C:\Program Files\KESTO\kesto-receiver.exe)";
  // One public network is enough to fail even though the other is private, and the advised command
  // names only the public one, Wi-Fi.
  windows.profiles = std::vector<NetworkProfile>{{"Wi-Fi", true}, {"Ethernet", false}};
  windows.firewall_enabled = true;
  // Enabled above but without a rule for this program: that pair makes the check fail. When
  // neither is known, as further down, it passes.
  windows.firewall_allows = false;
  windows.dns_sd_present = true;
  facts.windows = windows;

  expect_result(
      check_network_profile(*facts.windows),
      {false, "Wi-Fi (public), Ethernet (private): Windows hides this computer on a public network",
       "in an administrator PowerShell: Set-NetConnectionProfile -InterfaceAlias 'Wi-Fi' -NetworkCategory "
       "Private"},
      "public profile");
  const auto firewall = check_firewalls(facts);
  // Guards the access to the first element that follows.
  ASSERT_EQ(firewall.size(), 1u);
  expect_result(
      firewall[0],
      {false, R"(no enabled inbound rule allows C:\Program Files\KESTO\kesto-receiver.exe)",
       R"(in an administrator prompt: netsh advfirewall firewall add rule name="KESTO Receiver" dir=in )"
       R"(action=allow program="C:\Program Files\KESTO\kesto-receiver.exe" enable=yes)"},
      "missing rule");
  facts.responder = ResponderKind::Missing;
  EXPECT_FALSE(check_responder(facts).passed);

  // What Wine cannot tell passes with a note.
  WindowsFacts unknown;
  // A default WindowsFacts has no profiles at all, which must read as unknown and not as a list
  // without public networks.
  EXPECT_EQ(check_network_profile(unknown).detail, "could not tell");
  EXPECT_TRUE(check_network_profile(unknown).passed);
  facts.windows = unknown;
  EXPECT_TRUE(check_firewalls(facts)[0].passed);
  EXPECT_EQ(check_firewalls(facts)[0].detail,
            "could not tell whether the Windows firewall lets this program in");

  // The port's holder is stopped the Windows way.
  facts.tcp_port = {true, true, {{812, "nginx.exe", ""}}};
  // No command for Posix may slip through: the platform set at the top still applies, so the pid
  // goes to taskkill.
  EXPECT_EQ(check_port(facts).fix, "taskkill /PID 812");
  // On Windows the network profile joins the checks and comes last.
  EXPECT_EQ(run_checks(facts).back().title, "Network profile");
}

TEST(DoctorReport, LinesAndSummary) {
  // One pass and one failure, enough to show both marks, the indented advice that only a failed
  // check gets, and the count in the closing line.
  const std::vector<CheckResult> results{
      {"Port 5960", true, "free", ""},
      {"Firewall", false, "ufw drops UDP 5353 (multicast DNS)", "sudo ufw allow 5353/udp"},
  };
  EXPECT_EQ(result_lines(results[0]), "\u2714 Port 5960: free\n");
  EXPECT_EQ(report_text(results),
            "\u2714 Port 5960: free\n"
            "\u2716 Firewall: ufw drops UDP 5353 (multicast DNS)\n"
            "    fix: sudo ufw allow 5353/udp\n"
            "1 of 2 checks failed.\n");
  // One failed check is enough for status 1, even beside a passed one; below, the passed one alone
  // gives 0.
  EXPECT_EQ(exit_status(results), 1);
  EXPECT_EQ(summary_line({results[0]}), "All checks passed.");
  EXPECT_EQ(exit_status({results[0]}), 0);
}

// The tables above blame a failure on the facts they changed, which only holds as long as the
// unchanged facts pass each check. If this test fails, look at healthy() before the tables.
TEST(DoctorChecks, AHealthyComputerPassesEverything) {
  const auto results = run_checks(healthy());
  // One result each for the port, the addresses, the responder and discovery, and a single one for
  // the firewalls because none was found.
  ASSERT_EQ(results.size(), 5u);
  for (const auto& result : results) EXPECT_TRUE(result.passed) << result.title << ": " << result.detail;
}

// ---- the parsers, with hostile input

TEST(DoctorProcNet, SocketTableLines) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:1748 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 34512 1 0 "
      "100 0\n"
      "   1: 0100007F:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   108        0 2201 2 0\n"
      "   2: 00000000000000000000000000000000:1748 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 "
      "00:00000000 00000000     0        0 777 1\n"
      "   3: 00000000:FFFFF 00000000:0000 0A 0:0 0:0 0 0 0 1\n"                       // port too large
      "   4: 00000000:1748 00000000:0000 0A 0:0 0:0 0 0 0 99999999999999999999999\n"  // inode too large
      "   5: zzzzzzzz:1748 00000000:0000 0A 0:0 0:0 0 0 0 1\n"                        // not hexadecimal
      "garbage\n\n   6:\n" +
      std::string(10000, 'x') + "\n";
  const auto sockets = parse_socket_table(table);
  // Entries 0, 1 and 2 of the table; the heading, the malformed entries and the overlong line
  // leave no trace.
  ASSERT_EQ(sockets.size(), 3u);
  EXPECT_EQ(sockets[0].local_port, 5960);
  EXPECT_EQ(sockets[0].state, TCP_LISTEN);
  EXPECT_EQ(sockets[0].uid, 1000u);
  EXPECT_EQ(sockets[0].inode, 34512u);
  EXPECT_EQ(sockets[1].local_port, 5353);
  // UDP sockets do not listen: one without a peer is listed as 07, so the parser has to pass the
  // state on instead of keeping only listening sockets.
  EXPECT_EQ(sockets[1].state, 7u);
  EXPECT_EQ(sockets[2].inode, 777u);
}

TEST(DoctorProcNet, LinksUnitsAndNames) {
  // The inode links a process to its socket: a descriptor's link holds the same number as the
  // table line, here 34512 as in the first entry above. Empty brackets and a number too large for
  // the type give nothing.
  EXPECT_EQ(socket_inode("socket:[34512]"), 34512u);
  EXPECT_EQ(socket_inode("socket:[]"), std::nullopt);
  EXPECT_EQ(socket_inode("socket:[99999999999999999999999]"), std::nullopt);
  EXPECT_EQ(socket_inode("/dev/null"), std::nullopt);
  // The unit's name ends up in a "sudo systemctl stop" command that the user may paste into a
  // shell, so a name with shell characters gives an empty result and the advice falls back on the
  // pid.
  EXPECT_EQ(system_unit("0::/system.slice/nginx.service\n"), "nginx.service");
  EXPECT_EQ(system_unit("0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service\n"), "");
  EXPECT_EQ(system_unit("0::/system.slice/$(reboot).service\n"), "");
  EXPECT_EQ(system_unit("0::/system.slice/.service\n"), "");
  EXPECT_EQ(process_name("nginx\n"), "nginx");
  // Control characters are spelled out, so the tab becomes a backslash and a t, while the newline
  // at the end is dropped.
  EXPECT_EQ(process_name("a\tb\n"), "a\\tb");
  // Names are cut after 64 characters, which keeps a report line readable.
  EXPECT_EQ(process_name(std::string(1000, 'n')), std::string(64, 'n'));
}

TEST(DoctorProcNet, OnlyAUnitOfTheSystemSliceItself) {
  struct Case {
    std::string cgroup;
    const char* unit;
  };
  // A unit counts only if the unified line, the one starting with "0::", is exactly the system
  // slice followed by one service name. A user can own groups further down whose names look like
  // system services, and stopping the service of that name would hit the wrong one. A trailing
  // space or carriage return spoils the match too. In the long case, 57 letters and the 8 of
  // ".service" make 65, one more than the 64 that are shown.
  const Case cases[] = {
      {"0::/system.slice/avahi-daemon.service", "avahi-daemon.service"},
      {"0::/system.slice/getty@tty1.service\n", "getty@tty1.service"},
      // cgroup v1 lines beside the unified one: only the unified one counts
      {"12:pids:/system.slice/x.service\n1:name=systemd:/system.slice/x.service\n0::/system.slice/"
       "x.service\n",
       "x.service"},
      {"1:name=systemd:/system.slice/x.service\n", ""},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/system.slice/evil.service\n", ""},
      {"0::/user.slice/system.slice/evil.service\n", ""},
      {"0::/system.slice/x.service/payload\n", ""},  // a group below the unit, delegated to it
      {"0::/system.slice/x.service/system.slice/y.service\n", ""},
      {"0::/system.slice/docker-4f2a.scope\n", ""},
      {"0::/init.scope\n", ""},
      {"0::/\n", ""},
      {" 0::/system.slice/x.service\n", ""},
      {"0::/system.slice/x.service \n", ""},
      {"0::/system.slice/x.service\r\n", ""},
      {"0::/system.slice/x.service.d\n", ""},
      {"0::/system.slice/.service\n", ""},
      {"0::/system.slice/$(reboot).service\n", ""},
      {"0::/system.slice/" + std::string(57, 'a') + ".service", ""},  // longer than any name shown
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(system_unit(c.cgroup), c.unit) << c.cgroup;
}

TEST(DoctorProcNet, RealUserOfAStatusFile) {
  struct Case {
    std::string status;
    std::optional<std::uint32_t> uid;
  };
  // The Uid line lists the real user first, then the effective and the other ones, so 1001 wins
  // over the zeros behind it. The largest number that fits 32 bits, 4294967295, is taken and the
  // next one is refused instead of wrapping to 0. A number followed by letters is refused as a
  // whole, and "Uid:" within another line does not count.
  const Case cases[] = {
      {"Name:\tkesto-receiver\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1000\t1000\t1000\n"
       "Gid:\t1000\t1000\t1000\t1000\n",
       1000},
      {"Uid:\t1001\t0\t0\t0\n", 1001},  // the real user, not the effective one
      {"Uid:\t4294967295\t0\t0\t0", 4294967295u},
      {"Uid:\t4294967296\t0\t0\t0\n", std::nullopt},
      {"Uid:\t-1\t0\t0\t0\n", std::nullopt},
      {"Uid:\t12ab\t0\n", std::nullopt},
      {"Uid:\n", std::nullopt},
      {"Name:\tUid:\t5\nGid:\t5\n", std::nullopt},  // only at the start of a line
      {"XUid:\t5\n", std::nullopt},
      {"Uid:\t" + std::string(1000, '7'), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(status_uid(c.status), c.uid) << c.status;
}

// A reader's verdicts for TCP 5960 and UDP 5353; nothing when the text is not its report.
using Verdicts = std::optional<std::pair<PortVerdict, PortVerdict>>;

void expect_verdicts(const std::optional<FirewallReading>& reading, const Verdicts& expected,
                     const char* label) {
  // Ends this helper only, so the caller's loop goes on with its next row; it also guarantees that
  // expected holds a value where it is read below.
  ASSERT_EQ(reading.has_value(), expected.has_value()) << label;
  // Both being unset is a match as well, and then there is nothing to compare.
  if (reading) {
    EXPECT_EQ(std::pair(reading->receiver_tcp, reading->mdns_udp), *expected) << label;
  }
}

TEST(DoctorUfw, Rules) {
  struct Case {
    const char* label;
    std::string text;
    Verdicts expected;
  };
  // An active ufw that denies by default: a row's rules are appended to it, and a port that none
  // of them mentions comes out as Blocked.
  const std::string head =
      "Status: active\nDefault: deny (incoming), allow (outgoing)\n\nTo Action From\n-- ------ ----\n";
  // Rules are read from the top and the first match decides, so a deny before an allow leaves TCP
  // 5960 blocked. A rule without a protocol covers both. A rule that lets in only some senders
  // gives Unjudged, since the phone's address is not known. Doubt stays as narrow as the text
  // allows: an absurd port number marked tcp leaves UDP at the default, while an overlong line
  // without a readable protocol puts both in doubt.
  const Case cases[] = {
      {"deny, no rules", head, {{PortVerdict::Blocked, PortVerdict::Blocked}}},
      {"allow both",
       head + "5960 ALLOW IN Anywhere\n5353/udp ALLOW IN Anywhere\n",
       {{PortVerdict::Open, PortVerdict::Open}}},
      {"list and range",
       head + "80,443,5960/tcp ALLOW IN Anywhere\n5300:5400/udp ALLOW Anywhere\n",
       {{PortVerdict::Open, PortVerdict::Open}}},
      {"deny first wins",
       head + "5960/tcp DENY IN Anywhere\n5960/tcp ALLOW IN Anywhere\n",
       {{PortVerdict::Blocked, PortVerdict::Blocked}}},
      {"only from a subnet",
       head + "5960/tcp ALLOW IN 192.168.1.0/24\n",
       {{PortVerdict::Unjudged, PortVerdict::Blocked}}},
      {"anywhere",
       head + "Anywhere ALLOW IN 192.168.1.0/24\n",
       {{PortVerdict::Unjudged, PortVerdict::Unjudged}}},
      // A profile's ports are not listed: one named for multicast DNS might open either.
      {"an mDNS profile",
       head + "mDNS ALLOW IN Anywhere\n",
       {{PortVerdict::Unjudged, PortVerdict::Unjudged}}},
      {"another profile",
       head + "OpenSSH ALLOW IN Anywhere\n",
       {{PortVerdict::Blocked, PortVerdict::Blocked}}},
      {"outgoing rules do not count",
       head + "5960/tcp ALLOW OUT Anywhere\n",
       {{PortVerdict::Blocked, PortVerdict::Blocked}}},
      {"v6 rules do not count",
       head + "5960/tcp (v6) ALLOW IN Anywhere (v6)\n",
       {{PortVerdict::Blocked, PortVerdict::Blocked}}},
      {"default allow",
       "Status: active\nDefault: allow (incoming)\n",
       {{PortVerdict::Open, PortVerdict::Open}}},
      {"no default shown", "Status: active\n", {{PortVerdict::Unjudged, PortVerdict::Unjudged}}},
      {"huge port",
       head + "99999999999999999999/tcp ALLOW IN Anywhere\n",
       {{PortVerdict::Unjudged, PortVerdict::Blocked}}},
      {"a long line",
       head + std::string(100000, '5') + "\n",
       {{PortVerdict::Unjudged, PortVerdict::Unjudged}}},
      {"garbage", "\x01\x02 ALLOW ALLOW\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) expect_verdicts(read_ufw_status(c.text), c.expected, c.label);
  // An inactive ufw is still a valid report, so the reading exists and can be dereferenced;
  // garbage, in contrast, gives no reading.
  EXPECT_FALSE(read_ufw_status("Status: inactive\n")->active);
}

TEST(DoctorFirewalld, PortsAndServices) {
  struct Case {
    const char* label;
    const char* ports;
    const char* services;
    Verdicts expected;
  };
  // firewalld lists what it lets in, so a port that appears in neither list is Blocked. Protocols
  // must match: 5960/udp and 5353/tcp open nothing that is needed. The range 5900-6000 covers
  // 5960, and the mdns service stands for UDP 5353. One entry that does not parse voids the whole
  // reading, because the text may be an error message instead of a list.
  const Case cases[] = {
      {"nothing open", "", "ssh", {{PortVerdict::Blocked, PortVerdict::Blocked}}},
      {"both", "5960/tcp\n", "mdns ssh\n", {{PortVerdict::Open, PortVerdict::Open}}},
      {"range and udp port", "5900-6000/tcp 5353/udp", "", {{PortVerdict::Open, PortVerdict::Open}}},
      {"wrong protocol", "5960/udp 5353/tcp", "", {{PortVerdict::Blocked, PortVerdict::Blocked}}},
      {"error text", "Authorization failed.", "", std::nullopt},
      {"huge number", "123456789012345678901234567890/tcp", "", std::nullopt},
      {"hostile service", "", "mdns\x1b[2J", std::nullopt},
  };
  for (const Case& c : cases) expect_verdicts(read_firewalld_zone(c.ports, c.services), c.expected, c.label);
}

// Builds the JSON of a single IPv4 input chain. The rules are pasted directly after the chain
// object, so each has to bring its own leading comma, as nft_rule() does; an empty string leaves
// the policy alone to decide.
std::string nft_ruleset(const std::string& policy, const std::string& rules) {
  return R"({"nftables": [{"chain": {"family": "ip", "table": "t", "name": "in", "type": "filter", "hook": "input",
      "prio": 0, "policy": ")" +
         policy + R"("}})" + rules + "]}";
}

// Family, table and chain must stay the same as in nft_ruleset(), since nft ties a rule to its
// chain by these names.
std::string nft_rule(const std::string& expressions) {
  return R"(, {"rule": {"family": "ip", "table": "t", "chain": "in", "expr": [)" + expressions + "]}}";
}

TEST(DoctorNft, Rulesets) {
  const std::string tcp_5960 =
      R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 5960}})";
  // The range from 5000 to 6000 contains both port numbers, but the match is for UDP, so TCP 5960
  // must stay unaffected.
  const std::string udp_range =
      R"({"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": {"range": [5000, 6000]}}})";
  struct Case {
    const char* label;
    std::string json;
    Verdicts expected;
  };
  // Without an IPv4 input chain nothing is dropped, so both ports are Open; that also covers the
  // ip6 chain and the entries of wrong types, which are passed over. A jump or a source address
  // leaves both ports Unjudged, while a named set matched against TCP ports puts only TCP in
  // doubt, as its members are not in the rule. A number beyond the range of a double voids the
  // document, and so do 100000 nested brackets, which the parser must refuse without running out
  // of stack.
  const Case cases[] = {
      {"the committed example", NFT_DROP_ACCEPT_5960, {{PortVerdict::Open, PortVerdict::Blocked}}},
      {"accept policy", nft_ruleset("accept", ""), {{PortVerdict::Open, PortVerdict::Open}}},
      {"drop rule",
       nft_ruleset("accept", nft_rule(tcp_5960 + R"(, {"drop": null})")),
       {{PortVerdict::Blocked, PortVerdict::Open}}},
      {"reject all",
       nft_ruleset("accept", nft_rule(R"({"reject": {"type": "icmpx"}})")),
       {{PortVerdict::Blocked, PortVerdict::Blocked}}},
      {"range accepted",
       nft_ruleset("drop", nft_rule(udp_range + R"(, {"accept": null})")),
       {{PortVerdict::Blocked, PortVerdict::Open}}},
      {"not 5960",
       nft_ruleset(
           "drop",
           nft_rule(
               R"({"match": {"op": "!=", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 5960}}, {"accept": null})")),
       {{PortVerdict::Blocked, PortVerdict::Blocked}}},
      {"source narrowed",
       nft_ruleset(
           "drop",
           nft_rule(
               R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "10.0.0.1"}}, {"accept": null})")),
       {{PortVerdict::Unjudged, PortVerdict::Unjudged}}},
      {"jump",
       nft_ruleset("drop", nft_rule(R"({"jump": {"target": "other"}})")),
       {{PortVerdict::Unjudged, PortVerdict::Unjudged}}},
      {"named set",
       nft_ruleset(
           "drop",
           nft_rule(
               R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": "@ports"}}, {"accept": null})")),
       {{PortVerdict::Unjudged, PortVerdict::Blocked}}},
      {"ip6 family ignored",
       R"({"nftables": [{"chain": {"family": "ip6", "table": "t", "name": "in", "type": "filter", "hook": "input", "policy": "drop"}}]})",
       {{PortVerdict::Open, PortVerdict::Open}}},
      {"huge numbers",
       nft_ruleset(
           "drop",
           nft_rule(
               R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 1e999}}, {"accept": null})")),
       std::nullopt},
      {"wrong types",
       R"({"nftables": [{"chain": {"family": 1, "hook": []}}, {"rule": "x"}, 5, null]})",
       {{PortVerdict::Open, PortVerdict::Open}}},
      {"not JSON", "Error: Operation not permitted", std::nullopt},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const Case& c : cases) expect_verdicts(read_nft_ruleset(c.json), c.expected, c.label);
}

TEST(DoctorNft, TheFixGoesIntoTheChainThatDrops) {
  SystemFacts facts = healthy();
  facts.firewall = FirewallFacts{};
  facts.firewall->nft_ruleset = ran(nft_ruleset("drop", ""));
  // Family, table and chain are taken from the ruleset that was read, here "ip t in", because a
  // rule inserted into another chain would not stop this one from dropping.
  EXPECT_EQ(check_firewalls(facts)[0].fix,
            "sudo nft insert rule ip t in tcp dport 5960 accept && sudo nft insert rule ip t in udp dport "
            "5353 accept");
  // A name that could do more in a shell than name a chain is not shown.
  std::string hostile = nft_ruleset("drop", "");
  // The replaced text, "table": "t" with its quotes, colon and space, is 12 characters long. It
  // occurs once, in the chain, as the ruleset has no rules.
  hostile.replace(hostile.find(R"("table": "t")"), 12, R"("table": "t; reboot")");
  facts.firewall->nft_ruleset = ran(hostile);
  // The unusual table name makes all three names fall back to "inet filter input", not just the
  // one that was rejected.
  EXPECT_EQ(check_firewalls(facts)[0].fix,
            "sudo nft insert rule inet filter input tcp dport 5960 accept && sudo nft insert rule inet "
            "filter input udp "
            "dport 5353 accept");
}

TEST(DoctorIptables, InputChain) {
  struct Case {
    const char* label;
    std::string text;
    Verdicts expected;
  };
  // The first matching rule decides, and the policy covers the rest: with all TCP dropped first, a
  // later accept for 5960 changes nothing, while UDP 5353 still gets the ACCEPT policy. Accepting
  // anything but port 22 opens 5960. A rule for established connections does not admit a phone
  // that calls for the first time, but one for new connections does. Quoted comments may contain
  // escaped quotes and must not upset the reading of the options after them.
  const Case cases[] = {
      {"accept policy", "-P INPUT ACCEPT\n", {{PortVerdict::Open, PortVerdict::Open}}},
      {"drop with accepts",
       "-P INPUT DROP\n-A INPUT -i lo -j ACCEPT\n-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j "
       "ACCEPT\n"
       "-A INPUT -p tcp -m tcp --dport 5960 -j ACCEPT\n-A INPUT -p udp -m multiport --dports 53,5353 -j "
       "ACCEPT\n",
       {{PortVerdict::Open, PortVerdict::Open}}},
      {"reject at the end",
       "-P INPUT ACCEPT\n-A INPUT -m comment --comment \"ssh \\\"only\\\"\" -p tcp --dport 22 -j ACCEPT\n"
       "-A INPUT -j REJECT --reject-with icmp-host-prohibited\n",
       {{PortVerdict::Blocked, PortVerdict::Blocked}}},
      {"accept after the drop",
       "-P INPUT ACCEPT\n-A INPUT -p tcp -j DROP\n-A INPUT -p tcp --dport 5960 -j ACCEPT\n",
       {{PortVerdict::Blocked, PortVerdict::Open}}},
      {"negated port",
       "-P INPUT DROP\n-A INPUT -p tcp ! --dport 22 -j ACCEPT\n",
       {{PortVerdict::Open, PortVerdict::Blocked}}},
      {"source narrowed",
       "-P INPUT DROP\n-A INPUT -s 10.0.0.0/8 -j ACCEPT\n",
       {{PortVerdict::Unjudged, PortVerdict::Unjudged}}},
      {"new only",
       "-P INPUT DROP\n-A INPUT -m state --state NEW -p udp --dport 5353 -j ACCEPT\n",
       {{PortVerdict::Blocked, PortVerdict::Open}}},
      {"a user chain",
       "-P INPUT DROP\n-A INPUT -j ufw-before-input\n",
       {{PortVerdict::Unjudged, PortVerdict::Unjudged}}},
      {"huge port",
       "-P INPUT DROP\n-A INPUT -p tcp --dport 999999999999999999 -j ACCEPT\n",
       {{PortVerdict::Unjudged, PortVerdict::Blocked}}},
      // Too long to be a rule iptables printed, too uncertain to be ignored.
      {"a long line",
       "-P INPUT ACCEPT\n-A INPUT " + std::string(100000, 'A') + "\n",
       {{PortVerdict::Unjudged, PortVerdict::Unjudged}}},
      {"unclosed quote",
       "-P INPUT DROP\n-A INPUT -m comment --comment \"open\n",
       {{PortVerdict::Blocked, PortVerdict::Blocked}}},
      {"refused", "iptables: Permission denied (you must be root).\n", std::nullopt},
  };
  // Text without a policy line, such as a refusal, must give no reading at all, so that it is not
  // mistaken for a chain without rules.
  for (const Case& c : cases) expect_verdicts(read_iptables_input(c.text), c.expected, c.label);
}

}  // namespace
}  // namespace kesto::doctor
