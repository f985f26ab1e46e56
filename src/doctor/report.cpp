/*
 * Turns check results into the printed report and the process's exit status. The report keeps the
 * order of the results and ends with the summary. Summary and status both rest on the passed
 * flags, so they agree; an empty list counts as passed in both.
 */
#include "doctor/report.h"

#include <algorithm>

namespace kesto::doctor {

std::string result_lines(const CheckResult& result) {
  std::string lines = (result.passed ? "\u2714 " : "\u2716 ") + result.title + ": " + result.detail + "\n";
  // A passed check never shows its fix, even when one is set.
  if (!result.passed && !result.fix.empty()) lines += "    fix: " + result.fix + "\n";
  return lines;
}

std::string summary_line(const std::vector<CheckResult>& results) {
  const auto failed =
      std::count_if(results.begin(), results.end(), [](const CheckResult& r) { return !r.passed; });
  if (failed == 0) return "All checks passed.";
  return std::to_string(failed) + " of " + std::to_string(results.size()) + " checks failed.";
}

std::string report_text(const std::vector<CheckResult>& results) {
  std::string text;
  for (const CheckResult& result : results) text += result_lines(result);
  return text + summary_line(results) + "\n";
}

int exit_status(const std::vector<CheckResult>& results) {
  return std::all_of(results.begin(), results.end(), [](const CheckResult& r) { return r.passed; }) ? 0 : 1;
}

}  // namespace kesto::doctor
