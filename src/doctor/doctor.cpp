/*
 * Gathers the facts and runs the checks inside one try block, so an exception thrown by either
 * step comes back as a single failed "Doctor" result instead of reaching the caller.
 */
#include "doctor/doctor.h"

#include <exception>

#include "doctor/checks.h"
#include "doctor/system_facts.h"

namespace kesto::doctor {

std::vector<CheckResult> run_doctor() {
  try {
    return run_checks(gather_system_facts());
  } catch (const std::exception& error) {
    return {CheckResult{"Doctor", false,
                        std::string("could not gather this computer's facts: ") + error.what(),
                        "run kesto-receiver --doctor again"}};
  } catch (...) {
    return {CheckResult{"Doctor", false, "could not gather this computer's facts",
                        "run kesto-receiver --doctor again"}};
  }
}

}  // namespace kesto::doctor
