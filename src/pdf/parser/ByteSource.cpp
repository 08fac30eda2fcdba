/*
 * Feeds bytes to a parser from a memory block or from an owned clone of a stream. The memory
 * source keeps position_ after the bytes just read, so Tell subtracts the window's fill; the
 * stream source keeps it at their start, so Tell only adds the read position.
 */
#include "pdf/parser/ByteSource.h"

#include <cstring>

namespace qk::pdf {

int64_t MemoryByteSource::Skip(int64_t count) {
  if (position_ >= size_) return kPdfEndOfData;
  // The check above keeps this unsigned subtraction from wrapping; with size 10 and position 7, a
  // count of 5 moves 3.
  const uint64_t left = size_ - position_;
  const uint64_t n = count < 0 ? 0 : static_cast<uint64_t>(count) < left ? static_cast<uint64_t>(count) : left;
  position_ += n;
  return static_cast<int64_t>(n);
}

int32_t MemoryByteSource::Read(void* buffer, uint32_t count) {
  // A position past the end (a Seek to a damaged offset) is the end, never a read beyond the block.
  if (!data_ || position_ >= size_) return kPdfEndOfData;
  const uint64_t left = size_ - position_;
  const uint32_t n = count < left ? count : static_cast<uint32_t>(left);
  std::memcpy(buffer, data_ + position_, n);
  position_ += n;
  return static_cast<int32_t>(n);
}

StreamByteSource::StreamByteSource(io::IoStream* stream) : stream_(stream ? stream->Clone() : nullptr) {}

StreamByteSource::~StreamByteSource() { delete stream_; }

int32_t StreamByteSource::Seek(int64_t position) {
  position_ = position;
  return stream_ ? stream_->Seek(io::kSeekSet, position) : io::kNotInitialized;
}

int64_t StreamByteSource::Skip(int64_t count) {
  if (!stream_) return io::kNotInitialized;
  return stream_->Seek(io::kSeekSet, position_ + count);
}

int32_t StreamByteSource::Read(void* buffer, uint32_t count) {
  if (!stream_) return io::kNotInitialized;
  // Asked of the stream, since Skip moves it without updating position_, and before the read below
  // moves it on.
  position_ = stream_->GetPosition();
  const int64_t size = stream_->GetSize();
  if (position_ >= size) return 0;
  const int64_t n = count < size - position_ ? count : size - position_;
  int64_t got = 0;
  const io::Status s = stream_->Read(buffer, n, got);
  // Only the bytes that really arrived count.
  return io::Failed(s) ? s : static_cast<int32_t>(got);
}

}  // namespace qk::pdf
