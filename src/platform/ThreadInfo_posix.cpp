#include "platform/ThreadInfo.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qk::platform {
namespace {

// Locks ask for the id on every entry: each thread asks the system once. A forked child is a new
// thread with the number to be asked again.
thread_local uint32_t tThreadId = 0;

void ForgetAfterFork() { tThreadId = 0; }

}  // namespace

uint32_t CurrentThreadId() {
  if (tThreadId == 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, &ForgetAfterFork) == 0;
    (void)registered;
    tThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return tThreadId;
}

}  // namespace qk::platform
