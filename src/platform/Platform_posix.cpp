/*
 * Answers the process id from getpid, cast to uint32_t.
 */
#include "platform/Platform.h"

#include <unistd.h>

namespace qk::platform {

uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

}  // namespace qk::platform
