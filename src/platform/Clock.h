// The system clock.
#pragma once

#include <cstdint>

namespace qk::platform {

// The current time in 100-nanosecond units since 1601-01-01 UTC.
uint64_t SystemTimeNow();

}  // namespace qk::platform
