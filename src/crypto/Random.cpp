#include "crypto/Random.h"

#include "platform/Random.h"

namespace qk::crypto {

bool RandomBytes(void* buffer, size_t count) { return platform::SecureRandomBytes(buffer, count); }

}  // namespace qk::crypto
