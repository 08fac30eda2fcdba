/*
 * Answers the process id straight from GetCurrentProcessId, which cannot fail.
 */
#include "platform/Platform.h"

#include <windows.h>

namespace qk::platform {

uint32_t CurrentProcessId() {
  return GetCurrentProcessId();
}

}  // namespace qk::platform
