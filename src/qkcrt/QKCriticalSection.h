// A recursive lock for the system's objects: the platform's lock, created with a spin count, plus
// whether it was created.
#pragma once

#include <cstdint>

#include "platform/Lock.h"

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

  void Enter() noexcept { lock_.Enter(); }
  bool TryEnter() noexcept { return lock_.TryEnter(); }
  void Leave() noexcept { lock_.Leave(); }

 private:
  qk::platform::Lock lock_;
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
