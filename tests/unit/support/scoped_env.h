// Sets (or, with nullptr, removes) an environment variable for one test and
// puts the old value back afterwards. On Windows the process environment
// itself is changed, where the program reads it, as UTF-16: values are UTF-8,
// and each byte that is not part of UTF-8 becomes a lone surrogate
// (U+DC80..U+DCFF), so that a value that is not Unicode stays one there.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <optional>
#include <string>

namespace kesto::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name), old_(current(name)) {
    set(name, value ? std::optional<Value>(native(value)) : std::nullopt);
  }
  ~ScopedEnv() { set(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
#ifdef _WIN32
  using Value = std::wstring;
  static std::wstring native(const std::string& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const std::size_t length = lead < 0x80         ? 1
                                 : lead >> 5 == 0x6  ? 2
                                 : lead >> 4 == 0xE  ? 3
                                 : lead >> 3 == 0x1E ? 4
                                                     : 0;
      wchar_t units[2];
      // The system's own decoder refuses overlong forms and encoded surrogates.
      const int converted = length > 0 && i + length <= text.size()
                                ? ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data() + i,
                                                        static_cast<int>(length), units, 2)
                                : 0;
      if (converted > 0) {
        out.append(units, static_cast<std::size_t>(converted));
        i += length;
      } else {
        out += static_cast<wchar_t>(0xDC00 + lead);
        ++i;
      }
    }
    return out;
  }
  static std::optional<Value> current(const char* name) {
    const std::wstring wide_name = native(name);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
    return value;
  }
  static void set(const char* name, const std::optional<Value>& value) {
    ::SetEnvironmentVariableW(native(name).c_str(), value ? value->c_str() : nullptr);
  }
#else
  using Value = std::string;
  static std::string native(const char* text) {
    return text;
  }
  static std::optional<Value> current(const char* name) {
    if (const char* value = ::getenv(name)) return value;
    return std::nullopt;
  }
  static void set(const char* name, const std::optional<Value>& value) {
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
#endif

  const char* name_;
  std::optional<Value> old_;
};

}  // namespace kesto::testing
