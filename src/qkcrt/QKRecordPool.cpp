#include "qkcrt/QKRecordPool.h"

#include <thread>

#include "qkcrt/QKMemory.h"

namespace qk {

#if defined(QK_ASAN)

// The sanitizer sees every record as a block of its own: leaks and late uses stay visible.
void* QKRecordPool::Allocate() { return qk_malloc(size_); }
void QKRecordPool::Free(void* record) { qk_free(record); }

#else

void QKRecordPool::Lock() {
  while (busy_.exchange(true, std::memory_order_acquire))
    while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
}

void* QKRecordPool::Allocate() {
  Lock();
  const bool newBlock = free_ == nullptr && end_ - next_ < static_cast<int64_t>(size_);
  // One record is one allocation for injected failures: qk_malloc counts it when a block is taken.
  if (!newBlock && AllocationFailureDue()) {
    Unlock();
    return nullptr;
  }
  if (void* record = free_) {
    free_ = *static_cast<void**>(record);
    Unlock();
    return record;
  }
  if (newBlock) {
    char* block = static_cast<char*>(qk_malloc(kBlockBytes));
    if (!block) {
      Unlock();
      return nullptr;
    }
    *reinterpret_cast<void**>(block) = blocks_;
    blocks_ = block;
    next_ = block + 8;
    end_ = block + kBlockBytes;
  }
  void* record = next_;
  next_ += size_;
  Unlock();
  return record;
}

void QKRecordPool::Free(void* record) {
  if (!record) return;
  Lock();
  *static_cast<void**>(record) = free_;
  free_ = record;
  Unlock();
}

#endif

}  // namespace qk
