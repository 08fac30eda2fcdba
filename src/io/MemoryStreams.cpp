// Memory streams: copies go straight between the caller's buffer and the holder's bytes.
#include "io/MemoryStreams.h"

#include <cstring>

#include "qkcrt/QKMemory.h"

namespace qk::io {
namespace {

// Largest piece moved by one read in CopyFrom.
constexpr int64_t kCopyPiece = 0x40000000;
// Capacity of an empty stream with proportional growth, and the unit that larger requests are
// rounded to.
constexpr int64_t kPage = 4096;

// Over a caller's buffer: closing forgets the buffer without freeing it.
class FixedMemoryBlock final : public SharedMemoryBlock {
 public:
  bool IsOpen() const override { return data != nullptr; }
  Status Close() override {
    data = nullptr;
    size = capacity = 0;
    access = 0;
    return kOk;
  }
};

// Over an allocation of its own.
class OwnedMemoryBlock final : public SharedMemoryBlock {
 public:
  // The setting must not be 0, because SetSize divides by it; Open maps 0 to the same -2.
  OwnedMemoryBlock() { granularity = -2; }
  ~OwnedMemoryBlock() override { qk_free(data); }
  bool IsOpen() const override { return data != nullptr; }
  // Clearing data after the free keeps the destructor from freeing it again and makes the holder
  // report itself closed.
  Status Close() override {
    qk_free(data);
    data = nullptr;
    size = capacity = 0;
    access = 0;
    return kOk;
  }
};

// Adds just what is missing to the next multiple: 5000 with 4096 has remainder 904 and gives 8192,
// while 8192 stays 8192. The sum could pass INT64_MAX, so SetSize bounds n first.
int64_t RoundUp(int64_t n, int64_t multiple) {
  const int64_t r = n % multiple;
  return r == 0 ? n : n + (multiple - r);
}

}  // namespace

// Reads from source straight into the block at position, in pieces, until left bytes arrived, a read
// fails or the source has no more to give (a read that delivers nothing).
static Status ReadInto(SharedMemoryBlock* block, int64_t& position, IoStream* source, int64_t left, int64_t& copied) {
  Status s = kOk;
  while (left > 0) {
    int64_t got = 0;
    s = source->Read(block->data + position, left < kCopyPiece ? left : kCopyPiece, got);
    // position is the caller's own position_, so it moves along with the data. The bytes are
    // counted before the status is checked: what a failing read still delivered is included in
    // copied.
    position += got;
    copied += got;
    left -= got;
    if (Failed(s) || got == 0) break;
  }
  return s;
}

// ---------------------------------------------------------------------------------- MemoryStream

Status MemoryStream::Open(void* buffer, int64_t size, uint32_t access) {
  // Closing comes before the checks, so a refused Open does not leave the stream on its former
  // buffer.
  Close();
  if ((access & kAccessReadWrite) == 0) return kInvalidAccessMode;
  // A null buffer is accepted only with size 0; data is then null, which the holder reports as
  // closed.
  if (size < 0 || (!buffer && size != 0)) return kInvalidArgument;
  if (!block_ && !(block_ = new FixedMemoryBlock)) return kOutOfMemory;
  block_->access = access & kAccessReadWrite;
  block_->size = block_->capacity = size;
  block_->data = static_cast<uint8_t*>(buffer);
  return kOk;
}

Status MemoryStream::Read(void* buffer, int64_t count, int64_t& read) {
  read = 0;
  if (!IsOpen()) return kNotInitialized;
  if (!(block_->access & kAccessRead)) return kInvalidAccessMode;
  return ReadHolder(buffer, count, read);
}

Status MemoryStream::Write(const void* buffer, int64_t count, int64_t& written) {
  written = 0;
  if (!IsOpen()) return kNotInitialized;
  if (!(block_->access & kAccessWrite)) return kInvalidAccessMode;
  if (count == 0) return kOk;
  if (count < 0 || !buffer) return kInvalidArgument;
  // With size 100, position 90 and count 25 the room is 10: 10 bytes are written and the result is
  // still kOk, so callers must compare written with count. The next write finds no room and gets
  // kEndOfData.
  const int64_t room = block_->size - position_;
  const int64_t n = count < room ? count : room;
  if (n <= 0) return kEndOfData;
  std::memcpy(block_->data + position_, buffer, static_cast<size_t>(n));
  position_ += n;
  written = n;
  return kOk;
}

Status MemoryStream::ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) {
  read = 0;
  if (!IsOpen()) return kNotInitialized;
  if (!(block_->access & kAccessRead)) return kInvalidAccessMode;
  return ReadHolderAt(buffer, count, origin, offset, read);
}

Status MemoryStream::CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count, int64_t& copied) {
  copied = 0;
  if (!IsOpen()) return kNotInitialized;
  if (!(block_->access & kAccessWrite)) return kInvalidAccessMode;
  if (count <= 0) return kOk;
  if (!source) return kInvalidArgument;
  Status s = source->Seek(origin, offset);
  if (Failed(s)) return s;
  // The count is cut to the room left. At the end of the buffer nothing is read and the result is
  // kOk with copied 0, unlike Write, which returns kEndOfData there.
  const int64_t room = block_->size - position_;
  return ReadInto(block_, position_, source, count < room ? count : room, copied);
}

IoStream* MemoryStream::Clone(Status* status) { return CloneInto(block_ ? new MemoryStream : nullptr, status); }

// --------------------------------------------------------------------------- GrowableMemoryStream

Status GrowableMemoryStream::Open(int64_t size, int64_t granularity) {
  Close();
  if (size < 0) return kInvalidArgument;
  if (!block_ && !(block_ = new OwnedMemoryBlock)) return kOutOfMemory;
  if (granularity == 0) granularity = -2;
  if (granularity < -4) granularity = -4;
  // The first allocation follows the growth setting: size 5000 with granularity 4096 takes 8192
  // bytes, but with a negative setting exactly 5000. An empty stream takes one granule or one
  // page, so that there is an allocation to hold.
  int64_t capacity = size;
  if (size == 0)
    capacity = granularity > 0 ? granularity : kPage;
  else if (granularity > 0)
    capacity = RoundUp(size, granularity);
  uint8_t* data = static_cast<uint8_t*>(qk_malloc(capacity));
  if (!data) {
    Close();
    return kOutOfMemory;
  }
  block_->data = data;
  block_->access = kAccessReadWrite;
  block_->size = size;
  block_->capacity = capacity;
  block_->granularity = granularity;
  return kOk;
}

Status GrowableMemoryStream::Read(void* buffer, int64_t count, int64_t& read) {
  read = 0;
  if (!IsOpen()) return kNotInitialized;
  return ReadHolder(buffer, count, read);
}

Status GrowableMemoryStream::Write(const void* buffer, int64_t count, int64_t& written) {
  written = 0;
  if (!IsOpen()) return kNotInitialized;
  if (count == 0) return kOk;
  if (count < 0 || !buffer) return kInvalidArgument;
  // Growth may move the allocation, so block_->data is read only afterwards. The write is all or
  // nothing: if growing fails, no byte is copied and the position stays.
  const Status grown = GrowToHold(count);
  if (Failed(grown)) return grown;
  std::memcpy(block_->data + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  written = count;
  return kOk;
}

Status GrowableMemoryStream::ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) {
  read = 0;
  if (!IsOpen()) return kNotInitialized;
  return ReadHolderAt(buffer, count, origin, offset, read);
}

Status GrowableMemoryStream::CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count,
                                      int64_t& copied) {
  copied = 0;
  if (!IsOpen()) return kNotInitialized;
  if (!(block_->access & kAccessWrite)) return kInvalidAccessMode;
  if (count <= 0) return kOk;
  if (!source) return kInvalidArgument;
  // Room for the whole count is made before the source is read. If the source delivers less, the
  // size stays grown and only the copied bytes are filled.
  const Status grown = GrowToHold(count);
  if (Failed(grown)) return grown;
  const Status s = source->Seek(origin, offset);
  return Failed(s) ? s : ReadInto(block_, position_, source, count, copied);
}

Status GrowableMemoryStream::GrowToHold(int64_t count) {
  // Subtracting cannot overflow here, whereas position plus count can and is checked below. Size
  // 100, position 80 and count 50 leave room for 20, so the size becomes 130.
  if (block_->size - position_ >= count) return kOk;
  int64_t end;
  if (__builtin_add_overflow(position_, count, &end)) return kOutOfMemory;
  return SetSize(end);
}

Status GrowableMemoryStream::SetSize(int64_t n) {
  if (!IsOpen()) return kNotInitialized;
  if (n < 0) return kInvalidArgument;
  SharedMemoryBlock& b = *block_;
  // Within the capacity only the size changes; shrinking keeps the memory until Commit. Only this
  // stream's position is pulled back, as a clone has a position of its own.
  if (n <= b.capacity) {
    b.size = n;
    if (position_ > n) position_ = n;
    return kOk;
  }
  int64_t capacity;
  const int64_t c = b.capacity;
  if (b.granularity > 0) {
    // Rounding adds less than one granule, so this bound keeps RoundUp from overflowing.
    if (n > INT64_MAX - b.granularity) return kOutOfMemory;
    capacity = RoundUp(n, b.granularity);
  } else {
    // The setting is negative, so subtracting the quotient adds to the capacity: 12000 with -3
    // becomes 12000 + 4000 = 16000. Capacities up to one page go to 8192 at once.
    capacity = c <= kPage ? 2 * kPage : c - c / b.granularity;
    // One step may not be enough: from 8192 with -2 the step gives 12288, and a request for 20000
    // is then rounded up to 20480.
    if (capacity < n) {
      if (n > INT64_MAX - kPage) return kOutOfMemory;
      capacity = RoundUp(n, kPage);
    }
  }
  // The result goes into a local first, so a failure leaves the holder's pointer, size and
  // capacity as they were.
  uint8_t* data = static_cast<uint8_t*>(qk_realloc_keep(b.data, capacity));
  if (!data) return kOutOfMemory;
  b.data = data;
  b.capacity = capacity;
  b.size = n;
  return kOk;
}

Status GrowableMemoryStream::Commit() {
  if (!block_) return kNotInitialized;
  SharedMemoryBlock& b = *block_;
  if (!b.data) return kOk;
  // An empty stream keeps 4 bytes rather than none, so that data stays set and the holder still
  // counts as open.
  const int64_t want = b.size > 0 ? b.size : 4;
  if (b.capacity <= want) return kOk;
  uint8_t* data = static_cast<uint8_t*>(qk_realloc_keep(b.data, want));
  if (!data) return kOutOfMemory;
  b.data = data;
  // With the spare room gone, the next append past the end must allocate again.
  b.capacity = want;
  return kOk;
}

// Needs a holder but not an open one; a later Open sets read and write access again.
Status GrowableMemoryStream::SetAccessMode(uint32_t access) {
  if (!block_) return kNotInitialized;
  block_->access = access & kAccessReadWrite;
  return kOk;
}

IoStream* GrowableMemoryStream::Clone(Status* status) {
  return CloneInto(block_ ? new GrowableMemoryStream : nullptr, status);
}

}  // namespace qk::io
