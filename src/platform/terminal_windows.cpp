#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/terminal.h"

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

// A buffer of wide characters that is wiped when it goes away.
struct WipedBuffer {
  std::wstring text;
  explicit WipedBuffer(std::size_t size) : text(size, L'\0') {}
  ~WipedBuffer() { ::SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t)); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
};

// UTF-8 in a string sized once, so no copy of the secret is left in freed
// memory; the system turns a lone surrogate into U+FFFD.
std::string secret_utf8(const wchar_t* text, int length) {
  if (length == 0) return std::string();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> read_secret_line(std::string_view prompt) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode))
    return std::nullopt;
  // Echo goes off before the prompt shows, so nothing typed after it is shown.
  const EchoOff echo_off(input);
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);

  WipedBuffer line(MAX_SECRET_LINE);
  WipedBuffer chunk(256);
  std::size_t kept = 0;
  // Reads up to the line end; what is beyond the limit is read and dropped, so
  // that it does not stay behind for the next read of the console.
  for (bool ended = false; !ended;) {
    DWORD got = 0;
    // Ctrl+C ends the read with nothing, like the end of the input.
    if (!::ReadConsoleW(input, chunk.text.data(), static_cast<DWORD>(chunk.text.size()), &got, nullptr) ||
        got == 0) {
      return std::nullopt;
    }
    for (DWORD i = 0; i < got; ++i) {
      const wchar_t c = chunk.text[i];
      if (c == L'\n') {
        ended = true;
        break;
      }
      if (kept < line.text.size()) line.text[kept++] = c;
    }
  }
  std::fputs("\n", stderr);
  if (kept > 0 && line.text[kept - 1] == L'\r') --kept;
  // Ctrl+Z at the start of a line is how a console says the input has ended.
  if (kept > 0 && line.text[0] == L'\x1A') return std::nullopt;
  return secret_utf8(line.text.data(), static_cast<int>(kept));
}

}  // namespace kesto::platform
