// BCryptGenRandom with the system-preferred provider: no algorithm handle to open or leak.
#include "platform/Random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>

namespace qk::platform {

bool SecureRandomBytes(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    ULONG chunk = count > 0x40000000u ? 0x40000000u : static_cast<ULONG>(count);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out += chunk;
    count -= chunk;
  }
  return true;
}

}  // namespace qk::platform
