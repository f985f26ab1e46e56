// The doctor's readers of what this machine reports (socket tables, process
// files, the firewalls' command output) over any bytes: they never crash, and
// every result the checks make of such text shows as printable lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "doctor/checks.h"
#include "doctor/firewall_rules.h"
#include "doctor/proc_net.h"
#include "fuzz_check.h"

using kesto::fuzz::check;
using kesto::fuzz::check_shown_line;

namespace {

constexpr std::size_t SHOWN_LIMIT = 64 * 1024;

void check_results(const std::vector<kesto::doctor::CheckResult>& results) {
  for (const auto& result : results) {
    check_shown_line(result.detail, SHOWN_LIMIT, {});
    check_shown_line(result.fix, SHOWN_LIMIT, {});
    check(!result.passed || result.fix.empty(), "a passed check has no fix", result.fix);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kesto::doctor;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  (void)parse_socket_table(bytes);
  (void)socket_inode(bytes);
  const std::string unit = system_unit(bytes);
  check(unit.empty() || unit.ends_with(".service"), "a unit is a service", unit);
  (void)status_uid(bytes);
  check_shown_line(process_name(bytes), 64 * 12, {});
  (void)read_ufw_status(bytes);
  const auto split = bytes.find('\0');
  (void)read_firewalld_zone(bytes.substr(0, split), split == bytes.npos ? "" : bytes.substr(split + 1));
  (void)read_nft_ruleset(bytes);
  (void)read_iptables_input(bytes);

  // The same bytes as every fact that comes from outside, through every check.
  const std::string text(bytes);
  SystemFacts facts;
  facts.own_program = FileIdentity{1, 2};
  facts.own_user = "1000";
  // As a name, a unit, a path and a user; and as the path of holders named as
  // this program, run from another file or from its file by another user.
  facts.tcp_port = {true,
                    true,
                    {{812, text, text, text, FileIdentity{1, 3}, text},
                     {813, "kesto-receiver", "", text, FileIdentity{1, 3}, "1000"},
                     {814, "kesto-receiver", "", text, FileIdentity{1, 2}, text}}};
  facts.mdns_port = {true, true, {{77, text, ""}}};
  facts.addresses = {{text, text, {}}};
  facts.responder = ResponderKind::InProcess;
  facts.browse.found = {{text, text, {text}, 5960, {{"name", text}}}};
  FirewallFacts firewall;
  const CommandOutput output{CommandOutput::State::Ran, 0, text};
  firewall.ufw_status = firewall.nft_ruleset = firewall.iptables_input = output;
  firewall.firewalld_state = {CommandOutput::State::Ran, 0, "running\n"};
  firewall.firewalld_ports = firewall.firewalld_services = output;
  facts.firewall = firewall;
  check_results(run_checks(facts));

  facts.platform = Platform::Windows;
  facts.firewall.reset();
  facts.windows = WindowsFacts{std::vector<NetworkProfile>{{text, true}}, text, true, false, false};
  check_results(run_checks(facts));
  return 0;
}
