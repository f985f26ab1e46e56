#include "doctor/doctor.h"

namespace kesto::doctor {

std::vector<CheckResult> run_doctor() { return {}; }

}  // namespace kesto::doctor
