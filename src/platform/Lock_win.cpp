/*
 * Backs Lock with a critical section, which its owner may enter again, and RwLock with a slim
 * reader/writer lock, which is not recursive: a thread that waits for it while already holding it
 * exclusively deadlocks.
 */
#include "platform/Lock.h"

#include <cstring>

#include <windows.h>

namespace qk::platform {

static_assert(sizeof(CRITICAL_SECTION) <= 48 && alignof(CRITICAL_SECTION) <= 8, "the lock storage is too small");
static_assert(sizeof(SRWLOCK) <= sizeof(RwLock));

#define QK_CS reinterpret_cast<CRITICAL_SECTION*>(storage_)

uint32_t Lock::Create(uint32_t spinCount) noexcept {
  // The last error is read only after a failure, since success need not reset it.
  return InitializeCriticalSectionAndSpinCount(QK_CS, spinCount) ? 0 : GetLastError();
}
void Lock::Destroy() noexcept { DeleteCriticalSection(QK_CS); }
void Lock::Enter() noexcept { EnterCriticalSection(QK_CS); }
bool Lock::TryEnter() noexcept { return TryEnterCriticalSection(QK_CS) != 0; }
void Lock::Leave() noexcept { LeaveCriticalSection(QK_CS); }

#define QK_SRW reinterpret_cast<SRWLOCK*>(lock->storage)

// All zeros is the unlocked state of an SRWLOCK, so clearing the storage is the whole
// initialisation.
void RwLockInit(RwLock* lock) { std::memset(lock->storage, 0, sizeof lock->storage); }
bool RwLockExclusive(RwLock* lock, bool wait) {
  if (wait) {
    AcquireSRWLockExclusive(QK_SRW);
    return true;
  }
  return TryAcquireSRWLockExclusive(QK_SRW) != 0;
}
bool RwLockShared(RwLock* lock, bool wait) {
  if (wait) {
    AcquireSRWLockShared(QK_SRW);
    return true;
  }
  return TryAcquireSRWLockShared(QK_SRW) != 0;
}
// The release has to match the mode the lock was taken in.
void RwUnlockExclusive(RwLock* lock) { ReleaseSRWLockExclusive(QK_SRW); }
void RwUnlockShared(RwLock* lock) { ReleaseSRWLockShared(QK_SRW); }

}  // namespace qk::platform
