/*
 * Passes on the Win32 thread id; nothing is cached here.
 */
#include "platform/ThreadInfo.h"

#include <windows.h>

namespace qk::platform {

uint32_t CurrentThreadId() {
  return GetCurrentThreadId();
}

}  // namespace qk::platform
