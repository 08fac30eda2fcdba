/*
 * Asks the system for the calling thread's number on every call, without keeping it.
 */
#include "platform/ThreadInfo.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qk::platform {

uint32_t CurrentThreadId() {
#ifdef _WIN32
  return GetCurrentThreadId();
#else
  return static_cast<uint32_t>(syscall(SYS_gettid));
#endif
}

}  // namespace qk::platform
