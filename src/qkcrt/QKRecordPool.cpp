#include "qkcrt/QKRecordPool.h"

#include "platform/MemoryOs.h"
#include "qkcrt/QKMemory.h"

namespace qk {

void* QKRecordPool::Allocate() {
  std::lock_guard<std::mutex> guard(mutex_);
  const bool newBlock = free_ == nullptr && end_ - next_ < static_cast<int64_t>(size_);
  // One record is one allocation for injected failures: qk_malloc counts it when a block is taken.
  if (!newBlock && AllocationFailureDue()) return nullptr;
  if (void* record = free_) {
    platform::MemUnpoison(record, size_);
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
    platform::MemPoison(next_, static_cast<size_t>(end_ - next_));
  }
  void* record = next_;
  next_ += size_;
  platform::MemUnpoison(record, size_);
  return record;
}

void QKRecordPool::Free(void* record) {
  if (!record) return;
  std::lock_guard<std::mutex> guard(mutex_);
  *static_cast<void**>(record) = free_;
  free_ = record;
  platform::MemPoison(record, size_);
}

}  // namespace qk
