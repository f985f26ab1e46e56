/*
 * Asks _isatty about the descriptor; any nonzero value means yes.
 */
#include <io.h>

#include "terminal.h"

namespace kesto::send {

bool is_terminal(std::FILE* stream) {
  return ::_isatty(::_fileno(stream)) != 0;
}

}  // namespace kesto::send
