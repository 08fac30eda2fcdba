// The operating system's secure random source: the only place keys, salts and IVs come from.
#pragma once

#include <cstddef>

namespace qk::platform {

// Fills count bytes from the OS CSPRNG. False (buffer contents unspecified) when the source fails.
bool SecureRandomBytes(void* buffer, size_t count);

}  // namespace qk::platform
