// Facts about the calling thread.
#pragma once

#include <cstdint>

namespace qk::platform {

// The operating system's 32-bit number of the calling thread (reused after the thread ends).
uint32_t CurrentThreadId();

}  // namespace qk::platform
