// Random bytes for keys, salts and IVs, straight from the operating system's secure source.
#pragma once

#include <cstddef>

namespace qk::crypto {

// False when the OS source fails; callers must not go on with the buffer then.
bool RandomBytes(void* buffer, size_t count);

}  // namespace qk::crypto
