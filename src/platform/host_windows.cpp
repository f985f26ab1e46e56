// The system headers only build in this order.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <vector>

#include "platform/host.h"
#include "platform/windows_text.h"

namespace kesto::platform {

Result<std::string> host_name() {
  DWORD size = 0;
  // The first call only reports the size needed, terminating zero included.
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return failure(last_error_text());
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return failure(last_error_text());
  }
  name.resize(size);
  return utf8_from_utf16(name);
}

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = utf16_from_utf8(name);
  std::wstring value;
  for (;;) {
    // A set but empty variable also yields 0, without an error.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A length below the buffer size is the value's; otherwise it is the size needed.
    if (length < value.size()) {
      value.resize(length);
      return strict_utf8_from_utf16(value);
    }
    value.resize(length);
  }
}

std::optional<std::array<std::uint8_t, 6>> first_hardware_address() {
  ULONG size = 0;
  if (::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) {
    return std::nullopt;
  }
  std::vector<IP_ADAPTER_ADDRESSES> buffer(size / sizeof(IP_ADAPTER_ADDRESSES) + 1);
  size = static_cast<ULONG>(buffer.size() * sizeof(IP_ADAPTER_ADDRESSES));
  if (::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, buffer.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // Only the first six bytes count, whatever length the adapter reports.
  for (const IP_ADAPTER_ADDRESSES* adapter = buffer.data(); adapter != nullptr; adapter = adapter->Next) {
    std::array<std::uint8_t, 6> address{};
    std::copy_n(adapter->PhysicalAddress, 6, address.begin());
    if (std::any_of(address.begin(), address.end(), [](std::uint8_t b) { return b != 0; })) {
      return address;
    }
  }
  return std::nullopt;
}

}  // namespace kesto::platform
