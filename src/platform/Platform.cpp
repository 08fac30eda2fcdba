/*
 * Answers the process id through GetCurrentProcessId on Windows and getpid elsewhere.
 */
#include "platform/Platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qk::platform {

uint32_t CurrentProcessId() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<uint32_t>(getpid());
#endif
}

}  // namespace qk::platform
