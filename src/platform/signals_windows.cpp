#include <windows.h>

#include "platform/signals.h"

namespace kesto::platform {

namespace {

// Manual-reset, so a stop request that comes before the wait is not lost.
HANDLE termination_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(termination_event());
      return TRUE;
    case CTRL_CLOSE_EVENT:
      ::SetEvent(termination_event());
      // The system ends the process as soon as this returns; holding it here gives
      // the waiting thread the few seconds the system allows to shut down in order.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void prepare_termination_wait() {
  termination_event();
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// Windows has no SIGPIPE: a write to a closed socket fails with an error.
void ignore_broken_pipes() {}

void wait_for_termination() {
  ::WaitForSingleObject(termination_event(), INFINITE);
}

}  // namespace kesto::platform
