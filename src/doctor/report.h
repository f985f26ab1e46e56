// How `kesto-receiver --doctor` prints its results.
#pragma once

#include <string>
#include <vector>

#include "doctor/doctor.h"

namespace kesto::doctor {

// "✔ Port 5960: free\n", or for a failure "✖ {title}: {detail}\n" and "    fix: {fix}\n".
std::string result_lines(const CheckResult& result);

// "All checks passed." or "{n} of {m} checks failed."
std::string summary_line(const std::vector<CheckResult>& results);

// Every result's lines, then the summary line.
std::string report_text(const std::vector<CheckResult>& results);

// 0 when every check passed, else 1.
int exit_status(const std::vector<CheckResult>& results);

}  // namespace kesto::doctor
