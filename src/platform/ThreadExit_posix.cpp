#include "platform/ThreadExit.h"

#include <pthread.h>

namespace qk::platform {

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

}  // namespace qk::platform
