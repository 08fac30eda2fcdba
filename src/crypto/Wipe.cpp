#include "crypto/Wipe.h"

namespace qk::crypto {

void SecureWipe(void* p, size_t n) {
  // Writes through a volatile pointer cannot be elided; portable where explicit_bzero is not.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

}  // namespace qk::crypto
