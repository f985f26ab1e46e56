// `kesto-receiver --doctor`: why the phone may not find this computer, and
// how to fix it, as a list of checks that each pass or fail with a fix.
#pragma once

#include <string>
#include <vector>

namespace kesto::doctor {

struct CheckResult {
  std::string title;  // short, e.g. "Port 5960"
  bool passed = false;
  std::string detail;  // one line: what was found
  std::string fix;     // empty when passed; the exact fix, a command to copy where one exists
};

// Gathers this machine's facts (takes a few seconds: it browses for the service) and runs every check.
// Never throws; safe to call from any thread.
std::vector<CheckResult> run_doctor();

}  // namespace kesto::doctor
