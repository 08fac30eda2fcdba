// getrandom(2) blocks only until the kernel pool is first seeded, then never fails short of a signal.
#include "platform/Random.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace qk::platform {

bool SecureRandomBytes(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace qk::platform
