#include "pdf/document/DocumentAccessLock.h"

#include "platform/ThreadInfo.h"
#include "qkcrt/ThreadSlots.h"

namespace qk::pdf {

namespace {

int32_t ReadOwn(uint32_t slot) { return static_cast<int32_t>(ThreadSlots::Get(slot)); }

}  // namespace

DocumentAccessLock::DocumentAccessLock() {
  const uint32_t slot = ThreadSlots::Alloc(nullptr);
  slot_ = slot == ThreadSlots::kNoSlot ? kNoSlot : slot;
}

DocumentAccessLock::~DocumentAccessLock() {
  if (slot_ != kNoSlot) ThreadSlots::Free(slot_);
}

int32_t DocumentAccessLock::OwnSharedCount() const { return ReadOwn(slot_); }

void DocumentAccessLock::SetOwn(int32_t value) {
  // Lowering a count never allocates, so only a thread's first hold can fail here.
  ThreadSlots::Set(slot_, static_cast<uintptr_t>(static_cast<uint32_t>(value)));
}

bool DocumentAccessLock::LockShared(bool wait) {
  const uint32_t self = platform::CurrentThreadId();
  const int32_t own = ReadOwn(slot_);
  if (own > 0 || owner_.load() == self) {
    sharedCount_.fetch_add(1);
    SetOwn(own + 1);
    return true;
  }
  // The first hold of this thread: make sure its count can be stored before anyone sees it.
  if (!ThreadSlots::Set(slot_, 0)) return false;
  std::unique_lock<std::mutex> guard(mutex_);
  // Writers waiting go first, so that overlapping readers cannot keep them out for ever; but readers that
  // waited through a writer's hold are let in before the next writer, so that writers taking turns cannot
  // keep them out either.
  const uint64_t batch = readerBatch_;
  bool waited = false;
  while (owner_.load() != 0 || (writersWaiting_.load() > 0 && !(waited && readerBatch_ != batch))) {
    if (!wait) return false;
    if (!waited) {
      waited = true;
      ++readersWaiting_;
    }
    changed_.wait(guard);
  }
  if (waited) {
    --readersWaiting_;
    if (readerBatch_ != batch && readersAdmitted_ > 0) --readersAdmitted_;
  }
  sharedCount_.fetch_add(1);
  guard.unlock();
  SetOwn(1);
  return true;
}

bool DocumentAccessLock::JoinShared() {
  const int32_t own = ReadOwn(slot_);
  if (!ThreadSlots::Set(slot_, static_cast<uintptr_t>(static_cast<uint32_t>(own + 1)))) return false;
  sharedCount_.fetch_add(1);
  return true;
}

bool DocumentAccessLock::UnlockShared() {
  const uint32_t self = platform::CurrentThreadId();
  const int32_t own = ReadOwn(slot_) - 1;
  // Another thread's hold is not the caller's to release.
  if (own < 0) return false;
  SetOwn(own);
  if (own == 0 && upgrader_.load() == self) upgrader_.store(0);
  sharedCount_.fetch_sub(1);
  if (owner_.load() == self) return true;
  // A waiting writer (or upgrader) subtracts its own holds, so it may be waiting for any total: wake it on
  // every release instead of guessing the total it needs.
  if (writersWaiting_.load() > 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    changed_.notify_all();
  }
  return true;
}

bool DocumentAccessLock::AcquireExclusive(bool wait, uint32_t self) {
  const int32_t own = ReadOwn(slot_);
  std::unique_lock<std::mutex> guard(mutex_);
  // Counted before the shared total is read, so that a reader releasing meanwhile sees a waiter.
  writersWaiting_.fetch_add(1);
  while (owner_.load() != 0 || readersAdmitted_ > 0 || sharedCount_.load() - own > 0) {
    if (!wait) {
      writersWaiting_.fetch_sub(1);
      return false;
    }
    changed_.wait(guard);
  }
  // Readers held back for this writer wait on for the owner now.
  writersWaiting_.fetch_sub(1);
  owner_.store(self);
  exclusiveCount_.store(1);
  return true;
}

bool DocumentAccessLock::LockExclusive(bool wait) {
  const uint32_t self = platform::CurrentThreadId();
  if (owner_.load() == self) {
    exclusiveCount_.fetch_add(1);
    return true;
  }
  return AcquireExclusive(wait, self);
}

bool DocumentAccessLock::UnlockExclusive() {
  // Only the owner releases: a caller whose attempt failed must not end another thread's hold.
  if (owner_.load() != platform::CurrentThreadId()) return false;
  if (exclusiveCount_.load() > 1) {
    exclusiveCount_.fetch_sub(1);
    return true;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  exclusiveCount_.store(0);
  owner_.store(0);
  AdmitWaitingReaders();
  changed_.notify_all();
  return true;
}

int32_t DocumentAccessLock::ReadersWaiting() {
  std::lock_guard<std::mutex> guard(mutex_);
  return readersWaiting_;
}

void DocumentAccessLock::AdmitWaitingReaders() {
  if (readersWaiting_ == 0) return;
  ++readerBatch_;
  readersAdmitted_ = readersWaiting_;
}

bool DocumentAccessLock::Downgrade() {
  const uint32_t self = platform::CurrentThreadId();
  if (owner_.load() != self || exclusiveCount_.load() != 1) return false;
  // The new hold is added to the ones the owner already took, so that their releases still balance.
  const int32_t own = ReadOwn(slot_);
  if (!ThreadSlots::Set(slot_, static_cast<uintptr_t>(static_cast<uint32_t>(own + 1)))) return false;
  sharedCount_.fetch_add(1);
  std::lock_guard<std::mutex> guard(mutex_);
  upgrader_.store(self);
  exclusiveCount_.store(0);
  owner_.store(0);
  AdmitWaitingReaders();
  changed_.notify_all();
  return true;
}

bool DocumentAccessLock::Upgrade(bool wait) {
  const uint32_t self = platform::CurrentThreadId();
  if (owner_.load() == self) {
    exclusiveCount_.fetch_add(1);
    return true;
  }
  if (!AcquireExclusive(wait, self)) return false;
  if (upgrader_.load() == self) {
    // The hold that Downgrade made becomes the exclusive hold again.
    upgrader_.store(0);
    SetOwn(ReadOwn(slot_) - 1);
    sharedCount_.fetch_sub(1);
  }
  return true;
}

int DocumentAccessLock::GetLockState() const {
  if (owner_.load() == platform::CurrentThreadId()) return kExclusive;
  return ReadOwn(slot_) > 0 ? kShared : kUnlocked;
}

bool DocumentAccessLock::IsLockedByCurrentThread() const { return GetLockState() != kUnlocked; }

bool DocumentAccessLock::IsOwnedByCurrentThread() const {
  return owner_.load() == platform::CurrentThreadId();
}

// ---------------------------------------------------------------------------------- critical section

// The mutex is held once, by the outermost hold; inner holds of the owner only count (a load under a
// save takes the section several times for each object).
void DocumentCriticalSection::lock() {
  const uint32_t self = platform::CurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  mutex_.lock();
  depth_ = 1;
  owner_.store(self, std::memory_order_relaxed);
}

bool DocumentCriticalSection::try_lock() {
  const uint32_t self = platform::CurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  if (!mutex_.try_lock()) return false;
  depth_ = 1;
  owner_.store(self, std::memory_order_relaxed);
  return true;
}

void DocumentCriticalSection::unlock() {
  if (--depth_ > 0) return;
  owner_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
}

// Only the owner can see its own id here; any other thread sees 0 or another id.
bool DocumentCriticalSection::HeldByCurrentThread() const {
  return owner_.load(std::memory_order_relaxed) == platform::CurrentThreadId();
}

}  // namespace qk::pdf
