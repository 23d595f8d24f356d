// base: draws from the system's cryptographic random source. Any thread.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"

namespace base {

// 16 random bytes from the strong random source (a test may put another in place: base/services.h).
Result<std::array<uint8_t, 16>> random16();


}  // namespace base
