#include <pthread.h>
#include <signal.h>

#include "platform/signals.h"

namespace kesto::platform {

namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepare_termination_wait() {
  // Threads started later inherit this mask, so the signals stay pending for sigwait.
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ignore_broken_pipes();
}

void ignore_broken_pipes() {
  // A peer that vanishes must end its session, not the process.
  signal(SIGPIPE, SIG_IGN);
}

void wait_for_termination() {
  const sigset_t set = termination_signals();
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
}

}  // namespace kesto::platform
