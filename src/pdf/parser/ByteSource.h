// ByteSource: the small reader through which the tokenizer pulls the bytes of PDF syntax, with a
// position that translates back into a position of the underlying data. One class per place where
// syntax is parsed: a memory block and an IO stream here; the document's file (under the document's
// lock), a chain of the temporary block store and the decoded output of a filter chain join them as
// those layers arrive, each a subclass of this interface named <What>ByteSource.
//
// The contract every source keeps:
// - Ownership: a source never owns what it reads from, except StreamByteSource, which owns the clone
//   it takes of its stream. Whoever made the source deletes it; it must not outlive what it reads.
// - Read returns the number of bytes it really stored (0..count), or a negative status. End of data
//   is kPdfEndOfData (the IO library's kEndOfData from a store) or 0 bytes, as each class says;
//   callers treat both as the end. Bytes beyond the returned count are never promised.
// - Tell(fill, readPosition) is the data position of the byte at readPosition in a window of fill
//   bytes that the last reads delivered: a file position for memory, stream and file sources.
// - Errors travel as statuses, never exceptions; the tokenizer records read failures of the system
//   and IO facilities as damage of the document.
// - Threads: one user at a time; only a source over the document's file takes a lock itself.
#pragma once

#include <cstdint>

#include "io/IoStream.h"

namespace qk::pdf {

inline constexpr int32_t kPdfEndOfData = static_cast<int32_t>(0x8214001Bu);

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Positions the source at a data position; the next Read starts there.
  virtual int32_t Seek(int64_t position) = 0;
  // Moves count bytes on; >= 0 on success, else a failure status.
  virtual int64_t Skip(int64_t count) = 0;
  // Up to count bytes into buffer: the count stored, or a negative status.
  virtual int32_t Read(void* buffer, uint32_t count) = 0;
  virtual int64_t Tell(uint32_t windowFill, uint32_t readPosition) const = 0;
  // The source's status word (0 unless a class records one).
  int32_t GetError() const { return error_; }
  // True while the source has what it reads from.
  virtual bool IsValid() const = 0;

 protected:
  int32_t error_ = 0;
};

// Over a memory block that the caller keeps alive.
class MemoryByteSource final : public ByteSource {
 public:
  MemoryByteSource(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  // Any position is taken; one at or past the end reads as the end.
  int32_t Seek(int64_t position) override {
    position_ = static_cast<uint64_t>(position);
    return 0;
  }
  // kPdfEndOfData at the end; else the count skipped (cut to what is left).
  int64_t Skip(int64_t count) override;
  // kPdfEndOfData at the end.
  int32_t Read(void* buffer, uint32_t count) override;
  int64_t Tell(uint32_t windowFill, uint32_t readPosition) const override {
    return static_cast<int64_t>(position_) - windowFill + readPosition;
  }
  bool IsValid() const override { return data_ != nullptr; }

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// Over its own clone of an IO stream, so that other users of the stream keep their positions.
class StreamByteSource final : public ByteSource {
 public:
  // Takes a clone of stream at once (IsValid is false when that fails).
  explicit StreamByteSource(io::IoStream* stream);
  ~StreamByteSource() override;
  StreamByteSource(const StreamByteSource&) = delete;
  StreamByteSource& operator=(const StreamByteSource&) = delete;

  int32_t Seek(int64_t position) override;
  // Positions the stream count bytes further; its status.
  int64_t Skip(int64_t count) override;
  // 0 at or past the end of the stream.
  int32_t Read(void* buffer, uint32_t count) override;
  int64_t Tell(uint32_t windowFill, uint32_t readPosition) const override { return position_ + readPosition; }
  bool IsValid() const override { return stream_ != nullptr; }

 private:
  io::IoStream* stream_;
  int64_t position_ = 0;
};

}  // namespace qk::pdf
