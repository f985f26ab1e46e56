// The operating system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"

namespace kesto::platform {

[[nodiscard]] Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace kesto::platform
