// Writing to the process's standard output without the C library's stream,
// whose lock a blocked write would hold against everyone else, exit included.
#pragma once

#include <string_view>

#include "common/result.h"

namespace kesto::platform {

// Writes the whole buffer to standard output, retrying interrupted and partial
// writes; blocks while the reader does not keep up.
[[nodiscard]] Result<void> write_standard_output(std::string_view bytes);

// A window program on Windows starts without a console: when it was started
// from one, it attaches to that console, so that its Ctrl+C stops --headless,
// and the standard streams that lead nowhere are connected to it, so that
// --headless, --help and errors print where the user typed. Streams a parent
// redirected stay as they are. Elsewhere nothing to do.
void connect_standard_streams();

}  // namespace kesto::platform
