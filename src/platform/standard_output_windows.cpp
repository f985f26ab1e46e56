#include <windows.h>
// After windows.h, which it builds on.
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/standard_output.h"
#include "platform/windows_text.h"

namespace kesto::platform {

namespace {

// A console shows UTF-16: UTF-8 bytes written to it would be read in its code
// page and show non-ASCII names garbled. Nothing when standard output is no
// console (a pipe, a file), which gets the UTF-8 bytes as they are.
std::optional<Result<void>> write_to_console(std::string_view bytes) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return std::nullopt;
  // Whole lines come here, so no character is split between two calls.
  const std::wstring text = utf16_from_utf8(bytes);
  constexpr std::size_t MOST_AT_ONCE = 8192;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t count = std::min(text.size() - at, MOST_AT_ONCE);
    // Never the first half of a surrogate pair alone.
    if (count < text.size() - at && text[at + count - 1] >= 0xD800 && text[at + count - 1] <= 0xDBFF) --count;
    DWORD written = 0;
    if (!::WriteConsoleW(out, text.data() + at, static_cast<DWORD>(count), &written, nullptr)) {
      return Result<void>(failure(last_error_text()));
    }
    if (written == 0) return Result<void>(failure("standard output takes no more bytes"));
    at += written;
  }
  return Result<void>();
}

}  // namespace

Result<void> write_standard_output(std::string_view bytes) {
  if (auto written = write_to_console(bytes)) return *written;
  // The C runtime's descriptor 1 keeps the stream's text mode, so line ends come out as before.
  constexpr std::size_t MOST_AT_ONCE = 1 << 20;
  while (!bytes.empty()) {
    const auto count = static_cast<unsigned>(std::min(bytes.size(), MOST_AT_ONCE));
    const int written = _write(1, bytes.data(), count);
    if (written < 0) return failure(std::strerror(errno));
    if (written == 0) return failure("standard output takes no more bytes");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

namespace {

bool leads_somewhere(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Points the C runtime's stream, its descriptor and the system's standard
// handle at the console device.
void reopen_on_console(FILE* stream, int descriptor, DWORD which, const wchar_t* device, const wchar_t* mode) {
  FILE* reopened = nullptr;
  if (::_wfreopen_s(&reopened, device, mode, stream) != 0 || reopened == nullptr) return;
  // The runtime takes the lowest free descriptor, which may not be the usual one.
  if (::_fileno(stream) != descriptor) ::_dup2(::_fileno(stream), descriptor);
  ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)));
}

}  // namespace

void connect_standard_streams() {
  const bool has_input = leads_somewhere(STD_INPUT_HANDLE);
  const bool has_output = leads_somewhere(STD_OUTPUT_HANDLE);
  const bool has_error = leads_somewhere(STD_ERROR_HANDLE);
  // Attached even when every stream is redirected ("--headless | findstr x"):
  // the console's Ctrl+C then reaches the program and stops it. Started from
  // Explorer or a shortcut there is no console to attach to.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // In descriptor order, so that each stream gets its usual descriptor.
  if (!has_input) reopen_on_console(stdin, 0, STD_INPUT_HANDLE, L"CONIN$", L"r");
  if (!has_output) reopen_on_console(stdout, 1, STD_OUTPUT_HANDLE, L"CONOUT$", L"w");
  if (!has_error) reopen_on_console(stderr, 2, STD_ERROR_HANDLE, L"CONOUT$", L"w");
}

}  // namespace kesto::platform
