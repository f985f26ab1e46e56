// Whether an output stream is shown to a person, per operating system.
#pragma once

#include <cstdio>

namespace kesto::send {

bool is_terminal(std::FILE* stream);

}  // namespace kesto::send
