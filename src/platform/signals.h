// Waiting for the user's request to stop a program that runs without a window.
#pragma once

namespace kesto::platform {

// Call before any other thread starts, so that only the waiting thread takes the signals.
void prepare_termination_wait();

// A write to a connection that the peer closed fails with an error instead of ending the
// process (TLS libraries write to their sockets without MSG_NOSIGNAL). Call once, early.
void ignore_broken_pipes();

// Blocks until the process is asked to stop (SIGINT, SIGTERM, Ctrl+C or Ctrl+Break).
void wait_for_termination();

}  // namespace kesto::platform
