// What the two users of the system's DNS-SD service on Windows share.
#pragma once

#include <windows.h>
// windns.h builds on the types of windows.h.
#include <windns.h>

#include <string>

#include "platform/windows_text.h"

// mingw-w64's winerror.h lacks the status of an accepted asynchronous request.
#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L
#endif

namespace kesto::platform {

// The system's wide strings, which may be null.
inline std::string text_of(const wchar_t* text) { return text ? utf8_from_utf16(text) : std::string(); }

}  // namespace kesto::platform
