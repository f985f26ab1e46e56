// Runs code on a thread whose stack is as small as a Windows thread's default,
// so that recursion over deep input overflows here as it would there.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace kesto::testing {

inline constexpr std::size_t SMALL_STACK_BYTES = std::size_t{1} << 20;

// Runs `work` to its end on a thread with a 1 MiB stack; an exception it
// throws is thrown again here.
inline void run_with_small_stack(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work;
    std::exception_ptr error;
  } call{&work, nullptr};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, SMALL_STACK_BYTES);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* running = static_cast<Call*>(argument);
        try {
          (*running->work)();
        } catch (...) {
          running->error = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attributes);
  if (started != 0) throw std::runtime_error("cannot start a thread: error " + std::to_string(started));
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
}

// JSON text of arrays nested `depth` deep around `inner` ("" for the
// innermost empty array).
inline std::string nested_arrays(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace kesto::testing
