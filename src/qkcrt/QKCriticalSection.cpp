#include "qkcrt/QKCriticalSection.h"

#include <new>

#include "qkcrt/QKAssert.h"

#ifdef _WIN32
#include <windows.h>
using NativeLock = CRITICAL_SECTION;
#else
#include <pthread.h>
using NativeLock = pthread_mutex_t;
#endif

namespace qk {

namespace {
static_assert(sizeof(NativeLock) <= 48 && alignof(NativeLock) <= 8, "the lock storage is too small");
}

#define QK_NATIVE reinterpret_cast<NativeLock*>(storage_)

QKCriticalSection::QKCriticalSection(uint32_t spinCount) {
  if (Create(spinCount) != 0) FatalAssertFailed(__FILE__, __LINE__);
}

QKCriticalSection::~QKCriticalSection() { Delete(); }

uint32_t QKCriticalSection::Create(uint32_t spinCount) noexcept {
  if (created_) return 0;
#ifdef _WIN32
  if (!InitializeCriticalSectionAndSpinCount(QK_NATIVE, spinCount)) return GetLastError();
#else
  (void)spinCount;
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return static_cast<uint32_t>(rc);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  rc = pthread_mutex_init(new (storage_) NativeLock, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) return static_cast<uint32_t>(rc);
#endif
  created_ = true;
  return 0;
}

void QKCriticalSection::Delete() noexcept {
  if (!created_) return;
#ifdef _WIN32
  DeleteCriticalSection(QK_NATIVE);
#else
  pthread_mutex_destroy(QK_NATIVE);
#endif
  created_ = false;
}

void QKCriticalSection::Enter() noexcept {
#ifdef _WIN32
  EnterCriticalSection(QK_NATIVE);
#else
  pthread_mutex_lock(QK_NATIVE);
#endif
}

bool QKCriticalSection::TryEnter() noexcept {
#ifdef _WIN32
  return TryEnterCriticalSection(QK_NATIVE) != 0;
#else
  return pthread_mutex_trylock(QK_NATIVE) == 0;
#endif
}

void QKCriticalSection::Leave() noexcept {
#ifdef _WIN32
  LeaveCriticalSection(QK_NATIVE);
#else
  pthread_mutex_unlock(QK_NATIVE);
#endif
}

}  // namespace qk
