// The seam between the portable code and the operating system.
#pragma once

#include <cstdint>

namespace qk::platform {

// Identifier of the current process, as the OS numbers it.
uint32_t CurrentProcessId();

}  // namespace qk::platform
