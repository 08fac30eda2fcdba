/*
 * Implements the key with pthread thread-specific data; valid_ guards each use of index_, because
 * zero can be a real key.
 */
#include "platform/ThreadExit.h"

#include <pthread.h>

namespace qk::platform {

static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t));

bool ThreadExitKey::Create(Callback onExit) {
  // A repeated Create keeps the existing key and its first callback.
  if (valid_) return true;
  pthread_key_t key;
  valid_ = pthread_key_create(&key, onExit) == 0;
  index_ = valid_ ? static_cast<uint32_t>(key) : 0;
  return valid_;
}

// pthread_key_delete runs no destructors, so values still set are not cleaned up here.
void ThreadExitKey::Destroy() {
  if (valid_) pthread_key_delete(static_cast<pthread_key_t>(index_));
  valid_ = false;
}

void* ThreadExitKey::Get() const {
  return valid_ ? pthread_getspecific(static_cast<pthread_key_t>(index_)) : nullptr;
}

bool ThreadExitKey::Set(void* value) {
  return valid_ && pthread_setspecific(static_cast<pthread_key_t>(index_), value) == 0;
}

}  // namespace qk::platform
