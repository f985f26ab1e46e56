// Writing to the process's standard output without the C library's stream,
// whose lock a blocked write would hold against everyone else, exit included.
#pragma once

#include <string_view>

#include "common/result.h"

namespace kesto::platform {

// Writes the whole buffer to standard output, retrying interrupted and partial
// writes; blocks while the reader does not keep up.
[[nodiscard]] Result<void> write_standard_output(std::string_view bytes);

}  // namespace kesto::platform
