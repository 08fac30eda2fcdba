// A recursive lock for the system's objects: a Windows critical section with a spin count (a recursive
// mutex on Linux, where the spin count has no meaning).
#pragma once

#include <cstdint>

namespace qk {

class QKCriticalSection {
 public:
  // Not yet created: call Create before use.
  QKCriticalSection() noexcept = default;
  // Created with the spin count; a failure to create it is a fatal assertion.
  explicit QKCriticalSection(uint32_t spinCount);
  ~QKCriticalSection();
  QKCriticalSection(const QKCriticalSection&) = delete;
  QKCriticalSection& operator=(const QKCriticalSection&) = delete;

  // Creates the lock; 0, or the system's error code when that fails (the lock then stays uncreated).
  uint32_t Create(uint32_t spinCount) noexcept;
  // Deletes a created lock (nothing for an uncreated one).
  void Delete() noexcept;
  bool IsCreated() const noexcept { return created_; }

  void Enter() noexcept;
  bool TryEnter() noexcept;
  void Leave() noexcept;

 private:
  // Room for a CRITICAL_SECTION (40 bytes on x64) or a pthread mutex; checked in the implementation.
  alignas(8) unsigned char storage_[48] = {};
  bool created_ = false;
};

// Holds a critical section for the lifetime of a scope.
class QKCriticalSectionLock {
 public:
  explicit QKCriticalSectionLock(QKCriticalSection& section) noexcept : section_(section) { section_.Enter(); }
  ~QKCriticalSectionLock() { section_.Leave(); }
  QKCriticalSectionLock(const QKCriticalSectionLock&) = delete;
  QKCriticalSectionLock& operator=(const QKCriticalSectionLock&) = delete;

 private:
  QKCriticalSection& section_;
};

}  // namespace qk
