#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/terminal.h"

namespace kesto::platform {

namespace {

// Echo is off while it lives; what the terminal showed before comes back on every way out.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::optional<std::string> read_secret_line(std::string_view prompt) {
  if (::isatty(STDIN_FILENO) != 1) return std::nullopt;
  // Echo goes off before the prompt shows: switching it off discards what was typed so far, so
  // nothing typed after the prompt may come before the switch.
  const EchoOff echo_off;
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  std::string line;
  line.reserve(MAX_SECRET_LINE);  // never reallocated, so no copy of the secret is left behind
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      OPENSSL_cleanse(line.data(), line.size());
      return std::nullopt;
    }
    if (c == '\n') break;
    if (line.size() < MAX_SECRET_LINE) line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kesto::platform
