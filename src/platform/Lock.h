// The locks of the system: one mutual-exclusion lock and one reader/writer lock.
#pragma once

#include <cstdint>

namespace qk::platform {

// A recursive mutual-exclusion lock (a critical section on Windows, which spins before it waits).
class Lock {
 public:
  Lock() noexcept = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Makes the lock; 0, or the system's error code (the lock is then unusable).
  uint32_t Create(uint32_t spinCount) noexcept;
  // Frees what Create made; only on a created lock that nobody holds.
  void Destroy() noexcept;

  void Enter() noexcept;
  bool TryEnter() noexcept;
  void Leave() noexcept;

 private:
  // Room for a CRITICAL_SECTION (40 bytes on x64) or a pthread mutex; checked in the implementations.
  alignas(8) unsigned char storage_[48] = {};
};

// A slim reader/writer lock, not recursive. All-zero bytes are an unlocked lock, so a zero-initialised
// object needs no set-up.
struct RwLock {
  alignas(8) unsigned char storage[56];
};
void RwLockInit(RwLock* lock);
// With wait, blocks until the lock is held and answers true; without, answers whether it was taken.
bool RwLockExclusive(RwLock* lock, bool wait);
bool RwLockShared(RwLock* lock, bool wait);
void RwUnlockExclusive(RwLock* lock);
void RwUnlockShared(RwLock* lock);

}  // namespace qk::platform
