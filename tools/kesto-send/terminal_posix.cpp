/*
 * Asks isatty about the stream's descriptor; 1 means a terminal.
 */
#include <unistd.h>

#include "terminal.h"

namespace kesto::send {

bool is_terminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

}  // namespace kesto::send
