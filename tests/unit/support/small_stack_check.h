// A test expectation over run_with_small_stack, in a child process of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/small_stack.h"

namespace kesto::testing {

// Runs `check` in a child process on a 1 MiB stack, the Windows default for a
// thread: a stack overflow kills the child, not the test binary. `check`
// returns what went wrong, or nothing.
inline void expect_passes_on_small_stack(const std::function<std::string()>& check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problem;
        run_with_small_stack([&] { problem = check(); });
        std::fputs(problem.c_str(), stderr);
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace kesto::testing
