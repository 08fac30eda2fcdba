/*
 * Backs Lock with a recursive pthread mutex and RwLock with a pthread reader/writer lock, both
 * built in place in the objects' storage. Create or RwLockInit has to succeed before any other
 * call on the object.
 */
#include "platform/Lock.h"

#include <cstring>
#include <new>

#include <pthread.h>

namespace qk::platform {

static_assert(sizeof(pthread_mutex_t) <= 48 && alignof(pthread_mutex_t) <= 8, "the lock storage is too small");
// glibc's reader/writer lock is all zeros when unlocked, like the Windows one.
static_assert(sizeof(pthread_rwlock_t) <= sizeof(RwLock));

#define QK_MUTEX reinterpret_cast<pthread_mutex_t*>(storage_)

// The spin count has no meaning here: the mutex spins on its own.
uint32_t Lock::Create(uint32_t) noexcept {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return static_cast<uint32_t>(rc);
  // Recursive, so the thread holding the lock can enter again without deadlock; two entries need
  // two leaves before another thread gets in.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  rc = pthread_mutex_init(new (storage_) pthread_mutex_t, &attr);
  // The mutex keeps nothing of the attributes once initialised, and rc still holds its result: 0,
  // or the error number.
  pthread_mutexattr_destroy(&attr);
  return static_cast<uint32_t>(rc);
}
void Lock::Destroy() noexcept { pthread_mutex_destroy(QK_MUTEX); }
void Lock::Enter() noexcept { pthread_mutex_lock(QK_MUTEX); }
bool Lock::TryEnter() noexcept { return pthread_mutex_trylock(QK_MUTEX) == 0; }
void Lock::Leave() noexcept { pthread_mutex_unlock(QK_MUTEX); }

#define QK_RW reinterpret_cast<pthread_rwlock_t*>(lock->storage)

void RwLockInit(RwLock* lock) {
  std::memset(lock->storage, 0, sizeof lock->storage);
  pthread_rwlock_init(QK_RW, nullptr);
}
bool RwLockExclusive(RwLock* lock, bool wait) {
  return wait ? pthread_rwlock_wrlock(QK_RW) == 0 : pthread_rwlock_trywrlock(QK_RW) == 0;
}
bool RwLockShared(RwLock* lock, bool wait) {
  return wait ? pthread_rwlock_rdlock(QK_RW) == 0 : pthread_rwlock_tryrdlock(QK_RW) == 0;
}
// pthread has one unlock for both modes, so this and the shared variant do the same here.
void RwUnlockExclusive(RwLock* lock) { pthread_rwlock_unlock(QK_RW); }
void RwUnlockShared(RwLock* lock) { pthread_rwlock_unlock(QK_RW); }

}  // namespace qk::platform
