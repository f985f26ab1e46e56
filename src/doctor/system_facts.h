// What the doctor knows about this machine: plain data, gathered by the
// platform side (system_facts_posix.cpp, system_facts_windows.cpp) and judged
// by the pure checks of checks.h, which the tests feed with facts of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/mdns_browser.h"

namespace kesto::doctor {

// Which fixes fit: the commands of a Linux shell or of Windows.
enum class Platform { Posix, Windows };

// Which file a program runs from, as the file system tells files apart
// (device and inode; volume and file index on Windows): two paths to one file
// are one program, while an installed copy and a build's copy are two.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A process that holds a socket. pid 0 means the owner could not be found (a
// process of another user, seen without root).
struct ProcessRef {
  std::uint32_t pid = 0;
  std::string name;     // "nginx"; empty when unknown
  std::string service;  // the systemd unit it runs in, "nginx.service"; empty when unknown
  // The members below have initializers so that a process may be written
  // with the three above alone.
  // The path of its program file, "/usr/bin/nginx" (Linux adds " (deleted)"
  // once that file is gone or replaced); empty when unknown.
  std::string executable = {};
  std::optional<FileIdentity> program = std::nullopt;  // that file; unknown when it cannot be read
  std::optional<std::string> user = std::nullopt;      // who runs it: a uid on Linux, a SID on Windows
};

// Who holds a port: every socket bound to it, by owner.
struct PortHolders {
  bool readable = true;  // false: the socket tables could not be read
  bool in_use = false;   // some socket is bound to the port
  std::vector<ProcessRef> processes;
};

enum class AddressKind { PrivateLan, Loopback, LinkLocal, Bridge, Vpn, Public };

// One IPv4 address of an interface that is up.
struct InterfaceAddress {
  std::string name;                 // "wlan0", or the adapter's name on Windows ("Wi-Fi")
  std::string address;              // dotted quad
  std::optional<AddressKind> kind;  // set when the platform knows better than the name and the address
};

// Which multicast DNS responder would serve the advertisement.
enum class ResponderKind {
  AvahiDaemon,   // a running avahi-daemon, over D-Bus
  InProcess,     // the receiver's own responder, on UDP 5353 itself
  WindowsDnsSd,  // the system's DNS-SD calls
  Missing,       // none: the Windows DNS-SD calls are absent
  Unknown,
};

// Browsing for the receiver's service from this machine.
struct BrowseFacts {
  std::optional<std::string> error;  // the browse could not run
  std::vector<platform::FoundService> found;
};

// One read-only command run for its output.
struct CommandOutput {
  enum class State {
    Absent,  // the program is not installed
    Ran,     // it ran to its end; see exit_status
    Failed,  // it could not be started, or ran past its time limit
  };
  State state = State::Absent;
  int exit_status = 0;
  std::string output;  // standard output and standard error, bounded
};

// The firewalls of a Linux machine, as their own tools report them.
struct FirewallFacts {
  bool root = false;                 // the commands ran with root's rights
  CommandOutput ufw_status;          // ufw status verbose
  CommandOutput firewalld_state;     // firewall-cmd --state
  CommandOutput firewalld_ports;     // firewall-cmd --list-ports
  CommandOutput firewalld_services;  // firewall-cmd --list-services
  CommandOutput nft_ruleset;         // nft -j list ruleset
  CommandOutput iptables_input;      // iptables -S INPUT
};

// A network of a Windows machine and its profile.
struct NetworkProfile {
  std::string name;  // the interface alias, as Set-NetConnectionProfile takes it
  bool is_public = false;
};

// The Windows side. Every fact may be unknown (under Wine most are).
struct WindowsFacts {
  std::optional<std::vector<NetworkProfile>> profiles;
  std::string executable;                // this program's path
  std::optional<bool> firewall_enabled;  // on for the active profiles
  std::optional<bool> firewall_allows;   // an enabled inbound allow rule for the executable
  std::optional<bool> dns_sd_present;    // DnsServiceRegister exists in dnsapi.dll
};

struct SystemFacts {
  Platform platform = Platform::Posix;
  std::uint32_t own_pid = 0;
  std::optional<FileIdentity> own_program;  // this program's file
  std::optional<std::string> own_user;      // the user this program runs for, as ProcessRef::user
  PortHolders tcp_port;                     // LISTEN_PORT
  PortHolders mdns_port;                    // UDP 5353
  std::vector<InterfaceAddress> addresses;
  ResponderKind responder = ResponderKind::Unknown;
  BrowseFacts browse;
  std::optional<FirewallFacts> firewall;  // Linux
  std::optional<WindowsFacts> windows;
};

// This machine's facts. Takes a few seconds: it browses for the service.
SystemFacts gather_system_facts();

// Browses for the receiver's service for three seconds from this machine,
// while `meanwhile` gathers other facts on a thread of its own (what it throws
// is dropped there: its facts stay unknown).
BrowseFacts browse_while(const std::function<void()>& meanwhile);

}  // namespace kesto::doctor
