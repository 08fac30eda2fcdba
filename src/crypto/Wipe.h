// Zeroing that the optimiser may not drop: for keys, schedules and passwords before their memory is reused.
#pragma once

#include <cstddef>

namespace qk::crypto {

void SecureWipe(void* p, size_t n);

}  // namespace qk::crypto
