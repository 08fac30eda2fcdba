// Fixed-size records for objects made and dropped by the million (the values of a parsed document):
// records are carved back to back from large blocks of the in-house allocator, so a record costs its
// own size rather than a size class with a block marker, and a freed record is the next one handed
// out. Blocks stay with the pool for the life of the process; a pool is a static object never
// destroyed. Safe to use from any thread. Under the address sanitizer each record is an allocator
// block of its own.
#pragma once

#include <atomic>
#include <cstdint>

namespace qk {

class QKRecordPool {
 public:
  // Records of at least 8 bytes, rounded up to a multiple of 8.
  explicit QKRecordPool(uint32_t recordSize) : size_(recordSize < 8 ? 8 : (recordSize + 7) & ~7u) {}
  QKRecordPool(const QKRecordPool&) = delete;
  QKRecordPool& operator=(const QKRecordPool&) = delete;

  uint32_t RecordSize() const { return size_; }
  // An uninitialised record; null when memory runs out. Counts as one allocation for injected failures.
  void* Allocate();
  // Gives back a record of this pool (null is ignored).
  void Free(void* record);

 private:
  // Large enough for the allocator to map it on its own, with large pages where the system has them.
  static constexpr int64_t kBlockBytes = 2 * 1024 * 1024 - 4096;

  // Held for a few instructions at a time: a flag taken by exchange and given back by a store, without a
  // mutex's bookkeeping (a parse takes it several times for each value). Another thread waits yielding.
  void Lock();
  void Unlock() { busy_.store(false, std::memory_order_release); }

  std::atomic<bool> busy_{false};
  const uint32_t size_;
  void* free_ = nullptr;    // freed records, linked through their first 8 bytes
  char* next_ = nullptr;    // the uncarved rest of the newest block
  char* end_ = nullptr;
  void* blocks_ = nullptr;  // every block, linked through its first 8 bytes
};

}  // namespace qk
