// Symbolic links for tests of what the program does when it meets one.
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "support/wine.h"
#endif

namespace kesto::testing {

// Makes `link` a symbolic link to `target` (which need not exist). Returns
// why it cannot where the system gives a test no links, for the test to skip
// the case; any other failure throws.
inline std::string make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  // libstdc++ makes no links on Windows; the system call does, when allowed.
  if (running_under_wine()) {
    return "Wine 8's CreateSymbolicLinkW is a stub: it reports success and makes no link";
  }
  constexpr DWORD ALLOW_UNPRIVILEGED = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), ALLOW_UNPRIVILEGED)) {
    return "this Windows account may not make symbolic links (error " + std::to_string(::GetLastError()) +
           "): Developer Mode or the privilege to create symbolic links is needed";
  }
  return "";
#else
  std::filesystem::create_symlink(target, link);
  return "";
#endif
}

}  // namespace kesto::testing
