// Runs code on a thread whose stack is as small as a Windows thread's default,
// so that recursion over deep input overflows here as it would there.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace kesto::testing {

inline constexpr std::size_t SMALL_STACK_BYTES = std::size_t{1} << 20;

// Runs `work` to its end on a thread with a 1 MiB stack; an exception it
// throws is thrown again here. A thread that ends without finishing the work
// (Wine ends only the thread on a stack overflow, where Windows ends the
// process) is an error too.
inline void run_with_small_stack(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work;
    std::exception_ptr error;
    bool finished;
    static void run(void* argument) {
      auto* running = static_cast<Call*>(argument);
      try {
        (*running->work)();
      } catch (...) {
        running->error = std::current_exception();
      }
      running->finished = true;
    }
  } call{&work, nullptr, false};
#ifdef _WIN32
  // A reservation, as an executable's default stack is: a stack size given to
  // pthread_create only sets how much is committed at first, and the thread
  // then gets the executable's larger default reservation.
  const HANDLE thread = ::CreateThread(
      nullptr, SMALL_STACK_BYTES,
      [](void* argument) -> DWORD {
        Call::run(argument);
        return 0;
      },
      &call, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr)
    throw std::runtime_error("cannot start a thread: error " + std::to_string(::GetLastError()));
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
#else
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, SMALL_STACK_BYTES);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        Call::run(argument);
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attributes);
  if (started != 0) throw std::runtime_error("cannot start a thread: error " + std::to_string(started));
  pthread_join(thread, nullptr);
#endif
  if (call.error) std::rethrow_exception(call.error);
  if (!call.finished) throw std::runtime_error("the thread with the small stack ended before its work did");
}

// JSON text of arrays nested `depth` deep around `inner` ("" for the
// innermost empty array).
inline std::string nested_arrays(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace kesto::testing
