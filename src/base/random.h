// base: draws from the system's cryptographic random source. Any thread.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"

namespace base {

// 16 random bytes from the strong random source.
Result<std::array<uint8_t, 16>> random16();

// Test hook: makes the random source fail (true) or work again (false).
void failRandomForTest(bool fail);

}  // namespace base
