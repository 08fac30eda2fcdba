#include "platform/ThreadInfo.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace qk::platform {

uint32_t CurrentThreadId() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

}  // namespace qk::platform
