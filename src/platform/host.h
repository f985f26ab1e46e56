// Facts about the computer and the user that the operating system knows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace kesto::platform {

// The computer's host name as UTF-8 text (invalid sequences replaced).
[[nodiscard]] Result<std::string> host_name();

// The value of an environment variable, if it is set and valid Unicode.
std::optional<std::string> environment_variable(const char* name);

// The hardware address of the first network adapter whose first six address
// bytes are not all zero, in the order the system lists its adapters.
std::optional<std::array<std::uint8_t, 6>> first_hardware_address();

}  // namespace kesto::platform
