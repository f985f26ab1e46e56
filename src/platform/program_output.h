// Running a program for what it prints: a fixed argument vector (no shell),
// nothing on its input, its output bounded and its time limited. Linux only:
// the Windows side asks the system's interfaces instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"

namespace kesto::platform {

struct ProgramOutput {
  int exit_status = 0;  // its exit code; 128 + the signal's number when a signal ended it
  std::string output;   // standard output and standard error together, at most the limit
};

// Runs `arguments[0]`, a full path, with the rest as its arguments, in the C
// locale so that its words are the ones its readers know. Past `limit` bytes
// the rest of the output is dropped; past `timeout` the program is killed
// and the run fails.
[[nodiscard]] Result<ProgramOutput> run_program(const std::vector<std::string>& arguments, std::size_t limit,
                                                std::chrono::milliseconds timeout);

}  // namespace kesto::platform
