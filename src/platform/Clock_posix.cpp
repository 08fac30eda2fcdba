/*
 * Rebases the POSIX real-time clock from 1970 to 1601, dropping what is finer than 100
 * nanoseconds.
 */
#include "platform/Clock.h"

#include <time.h>

namespace qk::platform {

uint64_t SystemTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  return (uint64_t(ts.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(ts.tv_nsec) / 100;
}

}  // namespace qk::platform
