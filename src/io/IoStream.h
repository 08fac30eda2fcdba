// IoStream: the one byte-stream abstraction of the library. A stream is a position over a shared data
// holder; clones share the holder, each with its own position.
//
// The contract every stream class keeps:
// - Ownership: a stream object has exactly one owner, which destroys it with `delete` (streams are not
//   reference counted). The holder is reference counted by the streams that use it; the last stream to
//   let go closes and frees it, so clones outlive the stream they were cloned from. A stream never owns
//   the stream or buffer it was opened over unless its class says so.
// - Errors: every operation returns a Status (IoStatus.h); out-counts are set to 0 first and then report
//   what was really moved. A failing operation leaves position and data as they were, except CopyFrom,
//   which keeps what it copied before the failure.
// - End of data: reading at the end gives kEndOfData with 0 bytes; a read that gets some bytes succeeds
//   with the short count. ReadAt at the end succeeds with 0 bytes.
// - Threads: a stream and its clones belong to one thread at a time (or to their owner's lock).
// - Memory: objects and buffers live on the in-house allocator; running out is kOutOfMemory, never an
//   exception.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "io/IoStatus.h"

namespace qk::io {

// Origins of Seek and ReadAt.
inline constexpr int32_t kSeekSet = 0;
inline constexpr int32_t kSeekCurrent = 1;
inline constexpr int32_t kSeekEnd = 2;

// Access bits.
inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessWrite = 2;
inline constexpr uint32_t kAccessReadWrite = 3;

// Stream kinds, the values of GetKind.
enum StreamKind : int32_t {
  kStreamFile = 1,
  kStreamMemory = 2,
  kStreamGrowableMemory = 3,
  kStreamCom = 4,
  kStreamMappedMemory = 11,
  kStreamWriteBuffer = 13,
};

// Results of CompareRange and CompareContents (failures are negative statuses).
inline constexpr Status kCompareLess = 0;
inline constexpr Status kCompareEqual = 1;
inline constexpr Status kCompareGreater = 2;

// Identity of the file behind a file stream: its volume (device) and the file system's identifier.
struct FileIdentity {
  uint64_t volume = 0;
  uint8_t id[16] = {};
  uint64_t reserved = 0;
};

// Objects of the IO library come from the in-house allocator; `new` answers null when it runs out.
struct IoAllocated {
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* block) noexcept;
};

// The data holder shared by a stream and its clones. Counted by the streams that hold it.
class SharedMemoryBlock : public IoAllocated {
 public:
  SharedMemoryBlock() = default;
  virtual ~SharedMemoryBlock() = default;
  SharedMemoryBlock(const SharedMemoryBlock&) = delete;
  SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;

  virtual bool IsOpen() const { return true; }
  // Empties the holder; it stays usable for a later Open. The base answers 1.
  virtual Status Close() { return 1; }

  // Streams holding the block. Atomic: a clone handed out (a settings item's stream given to a script) may
  // be let go on another thread than the one that drops the owner's stream.
  std::atomic<int64_t> refCount{1};
  int64_t capacity = 0;   // bytes allocated
  int64_t size = 0;       // bytes of data, 0..capacity
  uint8_t* data = nullptr;
  uint32_t access = 0;    // kAccessRead | kAccessWrite
  int64_t granularity = 0;  // growth setting of owned blocks: > 0 a multiple, -1..-4 a fraction
};

class IoStream : public IoAllocated {
 public:
  IoStream() = default;
  // Drops the holder reference (Detach).
  virtual ~IoStream();
  IoStream(const IoStream&) = delete;
  IoStream& operator=(const IoStream&) = delete;

  virtual int64_t GetPosition() const { return position_; }
  // The holder's capacity / size while it exists and is open, else 0.
  virtual int64_t GetAllocatedSize() const;
  virtual int64_t GetSize() const;
  virtual uint32_t GetAccessMode() const = 0;
  // Origin kSeekSet, kSeekCurrent or kSeekEnd; the target must lie in 0..size.
  virtual Status Seek(int32_t origin, int64_t offset);
  virtual Status Read(void* buffer, int64_t count, int64_t& read) = 0;
  virtual Status Write(const void* buffer, int64_t count, int64_t& written) = 0;
  // Reads at a target without moving the position.
  virtual Status ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read);
  // A hint that the first count bytes at each of n offsets will be read soon: a stream that can bring
  // them closer ahead of the reads does; the others, and a stream that cannot now, do nothing.
  virtual void Prefetch(const int64_t* offsets, uint32_t n, int64_t count) {}
  // Positions the source at origin/offset and copies count bytes from it to this stream's position.
  virtual Status CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count, int64_t& copied) = 0;
  virtual Status SetSize(int64_t size) = 0;
  // Completes pending data (class-specific).
  virtual Status Commit() = 0;
  virtual Status ReleaseView() { return kOk; }
  // The stream's bytes when they are in memory, else null.
  virtual uint8_t* GetBuffer() const { return nullptr; }
  virtual bool IsOpen() const { return block_ != nullptr && block_->IsOpen(); }
  virtual Status SetAccessMode(uint32_t access) { return kUnsupportedOperation; }
  // Rewinds and empties the holder; clones see a closed stream.
  virtual Status Close();
  // Rewinds and drops this stream's holder reference; the last reference closes and frees the holder.
  virtual Status Detach();
  virtual int32_t GetKind() const = 0;
  // Wrappers answer the kind of the stream they wrap.
  virtual int32_t GetBaseKind() const { return GetKind(); }
  // A new stream on the same holder at position 0 (the caller owns it), or null with the reason in
  // *status when status is given.
  virtual IoStream* Clone(Status* status = nullptr) = 0;
  virtual bool SharesDataWith(const IoStream* other) const {
    return other != nullptr && block_ != nullptr && other->block_ == block_;
  }
  virtual bool GetFileId(FileIdentity& id) const { return false; }
  // Compares count bytes of this stream at thisOffset with other at otherOffset: kCompareLess,
  // kCompareEqual, kCompareGreater or a failure. Both streams end after the compared bytes.
  virtual Status CompareRange(int64_t count, int64_t thisOffset, IoStream* other, int64_t otherOffset);
  virtual Status Rewind() {
    position_ = 0;
    return kOk;
  }

  // Whole-stream comparison: a shorter stream is less without reading.
  Status CompareContents(IoStream* other);

 protected:
  // The target of origin/offset against the position and size, or a failure.
  Status SeekTarget(int32_t origin, int64_t offset, int64_t& target) const;
  // Read of the memory holders: copies from the position and advances (access checked by the caller).
  Status ReadHolder(void* buffer, int64_t count, int64_t& read);
  // ReadAt of the memory holders: copies from the target without moving the position.
  Status ReadHolderAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) const;
  // Finishes a clone: copy (made by the caller, null when that failed) takes a reference on this
  // stream's holder. Without a holder the copy is destroyed and kNotInitialized reported.
  IoStream* CloneInto(IoStream* copy, Status* status) const;

  SharedMemoryBlock* block_ = nullptr;
  int64_t position_ = 0;
};

// A stream that is only read: whatever would change its data is refused, and there is nothing to commit.
class ReadOnlyStream : public IoStream {
 public:
  Status Write(const void*, int64_t, int64_t& written) override {
    written = 0;
    return kInvalidAccessMode;
  }
  Status CopyFrom(IoStream*, int32_t, int64_t, int64_t, int64_t& copied) override {
    copied = 0;
    return kInvalidAccessMode;
  }
  Status SetSize(int64_t) override { return kInvalidAccessMode; }
  Status Commit() override { return kOk; }
};

}  // namespace qk::io
