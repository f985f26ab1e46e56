// What the program says on standard error when an exception ends its main thread.
#pragma once

#include <exception>
#include <string>

namespace kesto {

enum class FrontEnd { Window, Headless };

// One line (without its line break) naming what failed: the listener's start, or else the front end
// that was running, with the exception's own text.
std::string fatal_error_line(FrontEnd front_end, std::exception_ptr error);

}  // namespace kesto
