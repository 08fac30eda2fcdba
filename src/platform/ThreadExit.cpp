/*
 * Keeps one pointer per thread in a system slot, fiber-local on Windows and a pthread key
 * elsewhere, with a callback for thread end. Construction settles valid_, and Get and Set reach
 * the system only when it is true.
 */
#include "platform/ThreadExit.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace qk::platform {

#ifdef _WIN32

// Fiber-local storage callbacks run at thread end, before the C runtime's own TLS is torn down.
ThreadExitKey::ThreadExitKey(Callback onExit) {
  const DWORD index = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(onExit));
  // On failure index_ receives the out-of-indexes value as well, so valid_ must be tested before
  // index_ is used.
  valid_ = index != FLS_OUT_OF_INDEXES;
  index_ = index;
}

void* ThreadExitKey::Get() const { return valid_ ? FlsGetValue(static_cast<DWORD>(index_)) : nullptr; }

bool ThreadExitKey::Set(void* value) {
  return valid_ && FlsSetValue(static_cast<DWORD>(index_), value) != FALSE;
}

#else

static_assert(sizeof(pthread_key_t) <= sizeof(unsigned long));

ThreadExitKey::ThreadExitKey(Callback onExit) {
  pthread_key_t key;
  valid_ = pthread_key_create(&key, onExit) == 0;
  index_ = valid_ ? static_cast<unsigned long>(key) : 0;
}

void* ThreadExitKey::Get() const {
  return valid_ ? pthread_getspecific(static_cast<pthread_key_t>(index_)) : nullptr;
}

bool ThreadExitKey::Set(void* value) {
  return valid_ && pthread_setspecific(static_cast<pthread_key_t>(index_), value) == 0;
}

#endif

}  // namespace qk::platform
