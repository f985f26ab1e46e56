#include <windows.h>

#include <cstdio>

#include "platform/terminal.h"
#include "platform/windows_text.h"

namespace kesto::platform {

namespace {

// Echo is off while it lives; the console's mode comes back on every way out.
class EchoOff {
 public:
  explicit EchoOff(HANDLE input) : input_(input) {
    if (!::GetConsoleMode(input_, &saved_)) return;
    active_ = ::SetConsoleMode(input_, (saved_ | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  ~EchoOff() {
    if (active_) ::SetConsoleMode(input_, saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE input_;
  DWORD saved_ = 0;
  bool active_ = false;
};

}  // namespace

std::optional<std::string> read_secret_line(std::string_view prompt) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) return std::nullopt;
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  std::wstring line;
  {
    const EchoOff echo_off(input);
    line.resize(MAX_SECRET_LINE);
    DWORD got = 0;
    if (!::ReadConsoleW(input, line.data(), static_cast<DWORD>(line.size()), &got, nullptr)) {
      ::SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
      return std::nullopt;
    }
    line.resize(got);
  }
  std::fputs("\n", stderr);
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  std::string text = utf8_from_utf16(line);
  ::SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  return text;
}

}  // namespace kesto::platform
