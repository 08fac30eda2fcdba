#include "crypto/Random.h"

#include "platform/Random.h"

#if defined(QK_FUZZ)
#include <atomic>
#include <cstdint>
#include <cstring>
#endif

namespace qk::crypto {

#if defined(QK_FUZZ)
// The fuzz build is never shipped. It draws from a fixed sequence so that IVs, salts and identifiers, and
// so the paths a run takes, repeat: a run with a fixed seed then tries the same inputs each time.
bool RandomBytes(void* buffer, size_t count) {
  static std::atomic<uint64_t> state{0x9E3779B97F4A7C15u};
  auto* out = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    uint64_t z = state.fetch_add(0x9E3779B97F4A7C15u) + 0x9E3779B97F4A7C15u;  // splitmix64
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    const size_t n = count < sizeof z ? count : sizeof z;
    std::memcpy(out, &z, n);
    out += n;
    count -= n;
  }
  return true;
}
#else
bool RandomBytes(void* buffer, size_t count) { return platform::SecureRandomBytes(buffer, count); }
#endif

}  // namespace qk::crypto
