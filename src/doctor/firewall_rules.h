// Reading the firewalls' own reports (ufw, firewalld, nftables, iptables) for
// what they do to a phone's packets: a new TCP connection to the receiver's
// port and a multicast DNS packet to UDP 5353, both arriving from the LAN over
// IPv4. Pure text functions over the commands' output. Conservative: what is
// too complex to follow is said to be so, never taken for a block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kesto::doctor {

// The multicast DNS port.
inline constexpr std::uint16_t MDNS_PORT = 5353;

// What one firewall does to the two kinds of packets.
enum class PortVerdict {
  Open,
  Blocked,
  Unjudged,  // the rules are too complex to follow here
};

struct FirewallReading {
  bool active = false;  // false: the firewall is installed but off; the verdicts say Open
  PortVerdict receiver_tcp = PortVerdict::Open;
  PortVerdict mdns_udp = PortVerdict::Open;
  // nftables: "{family} {table} {chain}" of the first chain that drops, where its
  // names are plain enough to put in a command; empty otherwise.
  std::string blocking_chain;
};

// Each reader gives nothing when the text is not the report it reads.

// `ufw status verbose`.
std::optional<FirewallReading> read_ufw_status(std::string_view output);

// firewalld's default zone from `firewall-cmd --list-ports` and `--list-services`
// (the caller has seen `firewall-cmd --state` say it runs).
std::optional<FirewallReading> read_firewalld_zone(std::string_view ports, std::string_view services);

// `nft -j list ruleset`: the input hook chains of the ip and inet families.
std::optional<FirewallReading> read_nft_ruleset(std::string_view json);

// `iptables -S INPUT`.
std::optional<FirewallReading> read_iptables_input(std::string_view output);

}  // namespace kesto::doctor
