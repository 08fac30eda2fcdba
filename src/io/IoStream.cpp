/*
 * Supplies the behaviour that stream classes inherit: target arithmetic for seeks, bounded copies
 * out of a memory holder, the holder's reference count, and byte comparison. The position belongs
 * to one stream, while size, data and open state are read from the shared holder, so a change made
 * through one clone shows in the others. SeekTarget guards the range that the copy helpers rely
 * on. Detach ends what CloneInto began: one adds a reference, the other drops it.
 */
#include "io/IoStream.h"

#include <cstring>

#include "qkcrt/QKMemory.h"

namespace qk::io {

// Being noexcept, a null result makes the new expression skip the constructor and yield null,
// which CloneInto reports as kOutOfMemory.
void* IoAllocated::operator new(size_t size) noexcept { return qk_malloc(static_cast<int64_t>(size)); }
void IoAllocated::operator delete(void* block) noexcept { qk_free(block); }

// Overrides in derived classes no longer run here, so a derived class must release its own state
// in its own destructor.
IoStream::~IoStream() { IoStream::Detach(); }

int64_t IoStream::GetAllocatedSize() const { return block_ && block_->IsOpen() ? block_->capacity : 0; }

int64_t IoStream::GetSize() const { return block_ && block_->IsOpen() ? block_->size : 0; }

Status IoStream::SeekTarget(int32_t origin, int64_t offset, int64_t& target) const {
  int64_t base;
  switch (origin) {
    case kSeekSet: base = 0; break;
    case kSeekCurrent: base = GetPosition(); break;
    case kSeekEnd: base = GetSize(); break;
    default: return kInvalidSeekMode;
  }
  // With size 100, kSeekEnd and -30 give 70; kSeekEnd and 1 give 101, which is refused, while 100
  // itself is valid.
  if (__builtin_add_overflow(base, offset, &target)) return kInvalidSeekPos;
  if (target < 0 || target > GetSize()) return kInvalidSeekPos;
  return kOk;
}

Status IoStream::Seek(int32_t origin, int64_t offset) {
  if (origin < kSeekSet || origin > kSeekEnd) return kInvalidSeekMode;
  if (!IsOpen()) return kNotInitialized;
  int64_t target = 0;
  const Status s = SeekTarget(origin, offset, target);
  if (Failed(s)) return s;
  position_ = target;
  return kOk;
}

Status IoStream::ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) {
  read = 0;
  const int64_t saved = GetPosition();
  Status s = Seek(origin, offset);
  if (Failed(s)) return s;
  s = Read(buffer, count, read);
  const Status back = Seek(kSeekSet, saved);
  return Failed(s) ? s : back;
}

namespace {
// Copies min(count, size - from) bytes out of the holder; from lies within 0..size.
int64_t CopyOut(const SharedMemoryBlock& block, int64_t from, void* buffer, int64_t count) {
  // With size 100, from 90 and count 32, this yields 10.
  const int64_t n = count < block.size - from ? count : block.size - from;
  if (n <= 0) return 0;
  std::memcpy(buffer, block.data + from, static_cast<size_t>(n));
  return n;
}
}  // namespace

Status IoStream::ReadHolder(void* buffer, int64_t count, int64_t& read) {
  // A zero count succeeds even with a null buffer or at the end. read is not written here, so the
  // caller must have zeroed it.
  if (count == 0) return kOk;
  if (count < 0 || !buffer) return kInvalidArgument;
  read = CopyOut(*block_, position_, buffer, count);
  position_ += read;
  return read == 0 ? kEndOfData : kOk;
}

Status IoStream::ReadHolderAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) const {
  int64_t target = 0;
  const Status s = SeekTarget(origin, offset, target);
  if (Failed(s)) return s;
  if (count < 0 || (count > 0 && !buffer)) return kInvalidArgument;
  read = CopyOut(*block_, target, buffer, count);
  return kOk;
}

Status IoStream::Close() {
  const Status rewound = Rewind();
  return block_ ? block_->Close() : rewound;
}

Status IoStream::Detach() {
  Rewind();
  SharedMemoryBlock* block = block_;
  if (!block) return kOk;
  block_ = nullptr;
  // fetch_sub returns the count before the drop: 2 means another stream remains, 1 that this was
  // the last. acq_rel makes the other threads' earlier writes visible before the delete.
  if (block->refCount.fetch_sub(1, std::memory_order_acq_rel) > 1) return kOk;
  const Status s = block->Close();
  delete block;
  return s;
}

IoStream* IoStream::CloneInto(IoStream* copy, Status* status) const {
  Status s = kOk;
  if (!block_) {
    delete copy;
    copy = nullptr;
    s = kNotInitialized;
  } else if (!copy) {
    s = kOutOfMemory;
  } else {
    copy->block_ = block_;
    block_->refCount.fetch_add(1, std::memory_order_relaxed);
  }
  if (status) *status = s;
  return copy;
}

Status IoStream::CompareRange(int64_t count, int64_t thisOffset, IoStream* other, int64_t otherOffset) {
  if (!other) return kInvalidArgument;
  Status s = Seek(kSeekSet, thisOffset);
  if (Failed(s)) return s;
  s = other->Seek(kSeekSet, otherOffset);
  if (Failed(s)) return s;
  constexpr int64_t kHalf = 4096;
  uint8_t* work = static_cast<uint8_t*>(qk_malloc(2 * kHalf));
  if (!work) return kOutOfMemory;
  Status result = kCompareEqual;
  for (int64_t remaining = count; remaining > 0;) {
    const int64_t n = remaining < kHalf ? remaining : kHalf;
    int64_t got = 0;
    s = Read(work, n, got);
    // A short read is a failure here, since the rest of the half would hold stale bytes. A count
    // of 10000 is compared as 4096, 4096 and 1808.
    if (!Failed(s) && got < n) s = kInternalError;
    if (!Failed(s)) {
      s = other->Read(work + kHalf, n, got);
      if (!Failed(s) && got < n) s = kInternalError;
    }
    if (Failed(s)) {
      result = s;
      break;
    }
    const int c = std::memcmp(work, work + kHalf, static_cast<size_t>(n));
    if (c != 0) {
      result = c < 0 ? kCompareLess : kCompareGreater;
      break;
    }
    remaining -= n;
  }
  qk_free(work);
  return result;
}

Status IoStream::CompareContents(IoStream* other) {
  if (!other) return kInvalidArgument;
  const int64_t mine = GetSize();
  const int64_t theirs = other->GetSize();
  if (mine < theirs) return kCompareLess;
  if (mine > theirs) return kCompareGreater;
  return CompareRange(mine, 0, other, 0);
}

}  // namespace qk::io
