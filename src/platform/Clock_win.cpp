/*
 * FILETIME already has the required unit and epoch; its halves are joined.
 */
#include "platform/Clock.h"

#include <windows.h>

namespace qk::platform {

uint64_t SystemTimeNow() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace qk::platform
