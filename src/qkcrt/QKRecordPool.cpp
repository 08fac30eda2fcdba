#include "qkcrt/QKRecordPool.h"

#include "qkcrt/QKMemory.h"

namespace qk {

#if defined(QK_ASAN)

// The sanitizer sees every record as a block of its own: leaks and late uses stay visible.
void* QKRecordPool::Allocate() { return qk_malloc(size_); }
void QKRecordPool::Free(void* record) { qk_free(record); }

#else

void* QKRecordPool::Allocate() {
  std::lock_guard<std::mutex> guard(mutex_);
  const bool newBlock = free_ == nullptr && end_ - next_ < static_cast<int64_t>(size_);
  // One record is one allocation for injected failures: qk_malloc counts it when a block is taken.
  if (!newBlock && AllocationFailureDue()) return nullptr;
  if (void* record = free_) {
    free_ = *static_cast<void**>(record);
    return record;
  }
  if (newBlock) {
    char* block = static_cast<char*>(qk_malloc(kBlockBytes));
    if (!block) return nullptr;
    *reinterpret_cast<void**>(block) = blocks_;
    blocks_ = block;
    next_ = block + 8;
    end_ = block + kBlockBytes;
  }
  void* record = next_;
  next_ += size_;
  return record;
}

void QKRecordPool::Free(void* record) {
  if (!record) return;
  std::lock_guard<std::mutex> guard(mutex_);
  *static_cast<void**>(record) = free_;
  free_ = record;
}

#endif

}  // namespace qk
