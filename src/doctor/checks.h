// The doctor's checks: pure functions from a machine's facts to one result
// each, with the exact fix for every failure.
#pragma once

#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "doctor/system_facts.h"

namespace kesto::doctor {

// Which kind an address is, from the platform's word if it gave one, else
// from the interface's name and the address itself.
AddressKind classify_address(const InterfaceAddress& address);

CheckResult check_port(const SystemFacts& facts);
CheckResult check_addresses(const SystemFacts& facts);
CheckResult check_responder(const SystemFacts& facts);
CheckResult check_discovery(const SystemFacts& facts);
// One result per firewall found on Linux; the rule for this program on Windows.
std::vector<CheckResult> check_firewalls(const SystemFacts& facts);
// Windows only: whether a network is public, where Windows hides the computer.
CheckResult check_network_profile(const WindowsFacts& windows);

// Every check that applies to the facts, in the order they are shown.
std::vector<CheckResult> run_checks(const SystemFacts& facts);

}  // namespace kesto::doctor
