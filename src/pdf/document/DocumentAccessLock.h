// The reader/writer lock of one document.
//
// Contract:
// - Shared holds are re-entrant and counted per thread. A thread that already holds the lock (shared or
//   exclusive) takes a further shared hold with one atomic increment and one thread-slot write, never
//   waiting, so nested readers cannot deadlock against a waiting writer.
// - An exclusive hold excludes every shared hold of other threads; it is re-entrant for its owner, who may
//   also take and release shared holds freely.
// - A thread that holds shared holds and asks for the exclusive lock waits only for the holds of other
//   threads; its own holds stay counted and are released by it as usual. (Two threads doing this at once
//   wait for each other: callers must not.)
// - Downgrade turns a single exclusive hold into one more shared hold of the caller, keeping every hold
//   the caller already had, and registers the caller as upgrader. Upgrade turns that shared hold back into
//   an exclusive hold; no writer can get in between because writers wait for the upgrader's hold.
// - A thread's first shared hold waits while another thread holds the lock exclusively or waits for it,
//   so that a stream of overlapping readers cannot starve a writer; a thread that holds shared access
//   already does not wait (so nested readers never deadlock against the writer they let wait).
// - Readers and writers alternate: when an exclusive hold ends (or is downgraded), the readers waiting at
//   that moment get in before any further writer, so that writers taking turns cannot starve readers.
// - Wait = false never blocks: the call answers false when the lock could not be had at once and then
//   changes nothing. Callers that report through a status must turn false into a failure.
// - Every release pairs with an acquisition of the same thread: a release of what the calling thread does
//   not hold changes nothing and answers false.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qk::pdf {

class DocumentAccessLock {
 public:
  // Lock states of GetLockState.
  static constexpr int kUnlocked = 0;
  static constexpr int kShared = 1;
  static constexpr int kExclusive = 2;

  DocumentAccessLock();
  ~DocumentAccessLock();
  DocumentAccessLock(const DocumentAccessLock&) = delete;
  DocumentAccessLock& operator=(const DocumentAccessLock&) = delete;

  // False when the thread slot could not be made: the lock is then unusable.
  bool IsValid() const { return slot_ != kNoSlot; }

  bool LockShared(bool wait);
  // A shared hold taken at once, whoever holds or waits for the lock: only for a thread inside the
  // document's critical section, which must not wait for the access lock there (an exclusive holder may be
  // waiting for the critical section). False only when the thread slot cannot be written.
  bool JoinShared();
  bool UnlockShared();
  bool LockExclusive(bool wait);
  bool UnlockExclusive();
  // False, changing nothing, unless the caller holds exactly one exclusive hold.
  bool Downgrade();
  bool Upgrade(bool wait);

  int GetLockState() const;
  bool IsLockedByCurrentThread() const;
  bool IsOwnedByCurrentThread() const;

  // The calling thread's own shared holds, and the total of all threads (for tests and checks).
  int32_t OwnSharedCount() const;
  int32_t SharedCount() const { return sharedCount_.load(); }
  // Threads waiting for an exclusive hold (for tests and checks).
  int32_t WritersWaiting() const { return writersWaiting_.load(); }
  // Threads waiting for a first shared hold (for tests and checks).
  int32_t ReadersWaiting();

 private:
  static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

  bool AcquireExclusive(bool wait, uint32_t self);
  // Under mutex_: the readers waiting now go before the next writer.
  void AdmitWaitingReaders();
  void SetOwn(int32_t value);

  std::mutex mutex_;              // guards the hand-over of owner_ and the waits
  std::condition_variable changed_;
  std::atomic<int32_t> sharedCount_{0};
  std::atomic<uint32_t> owner_{0};     // thread id of the exclusive holder, 0 when none
  std::atomic<uint32_t> upgrader_{0};  // thread that downgraded and may upgrade, 0 when none
  std::atomic<int32_t> exclusiveCount_{0};
  std::atomic<int32_t> writersWaiting_{0};
  // Under mutex_: first holds waiting, the turn they wait in, and how many of an earlier turn are still to
  // come in before a writer may.
  int32_t readersWaiting_ = 0;
  uint64_t readerBatch_ = 0;
  int32_t readersAdmitted_ = 0;
  uint32_t slot_ = kNoSlot;  // each thread's own shared count
};

// The document's critical section: a recursive mutex that knows whether the calling thread holds it.
class DocumentCriticalSection {
 public:
  void lock();
  bool try_lock();
  void unlock();
  bool HeldByCurrentThread() const;

 private:
  std::recursive_mutex mutex_;
  std::atomic<uint32_t> owner_{0};
  int32_t depth_ = 0;  // touched by the owner only
};

// Holds a shared or an exclusive hold for a scope.
class SharedAccess {
 public:
  explicit SharedAccess(DocumentAccessLock& lock) : lock_(lock) { lock_.LockShared(true); }
  ~SharedAccess() { lock_.UnlockShared(); }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;

 private:
  DocumentAccessLock& lock_;
};

class ExclusiveAccess {
 public:
  explicit ExclusiveAccess(DocumentAccessLock& lock) : lock_(lock) { lock_.LockExclusive(true); }
  ~ExclusiveAccess() { lock_.UnlockExclusive(); }
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

 private:
  DocumentAccessLock& lock_;
};

}  // namespace qk::pdf
