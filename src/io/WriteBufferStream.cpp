/*
 * Gathers small writes in a heap buffer and hands them to the inner stream in larger pieces.
 * position_ is where the first buffered byte belongs in the inner stream and pending_ is how many
 * bytes wait, so the logical position is their sum. Write and CopyFrom fill the buffer; Flush
 * writes it at position_ and moves position_ on. Operations that need the inner stream's real
 * state flush first and, where its position may have changed, take position_ from it again. Until
 * SetBufferSize has allocated a buffer, writes go straight through and CopyFrom refuses.
 */
#include "io/WriteBufferStream.h"

#include <cstring>

#include "qkcrt/QKMemory.h"

namespace qk::io {

WriteBufferStream::WriteBufferStream(IoStream* inner) : inner_(inner) {
  position_ = inner ? inner->GetPosition() : 0;
}

WriteBufferStream::~WriteBufferStream() {
  // The status is lost here, so a caller that must know of a failed write flushes beforehand. The
  // inner stream must still be alive.
  Flush();
  qk_free(buffer_);
}

Status WriteBufferStream::Flush() {
  if (!inner_) return kInternalError;
  if (pending_ == 0) return kOk;
  Status s = inner_->Seek(kSeekSet, position_);
  if (Failed(s)) return s;
  int64_t written = 0;
  s = inner_->Write(buffer_, pending_, written);
  if (Failed(s)) return s;
  if (written != pending_) return kInternalError;
  // Both fields change only after a complete write. After a failure the bytes stay pending, and
  // the next Flush writes them again at the same place.
  position_ += pending_;
  pending_ = 0;
  return kOk;
}

Status WriteBufferStream::SetBufferSize(uint32_t size) {
  const Status s = Flush();
  if (Failed(s)) return s;
  if (size < kMinBufferSize) size = kMinBufferSize;
  if (size > kMaxBufferSize) size = kMaxBufferSize;
  qk_free(buffer_);
  // Zeroed before allocating, so that after a failure the room is 0 and Write does not touch the
  // missing buffer.
  bufferSize_ = 0;
  buffer_ = static_cast<uint8_t*>(qk_malloc(size));
  if (!buffer_) return kOutOfMemory;
  bufferSize_ = size;
  return kOk;
}

int64_t WriteBufferStream::GetAllocatedSize() const {
  if (!inner_) return 0;
  const int64_t inner = inner_->GetAllocatedSize();
  return inner > GetPosition() ? inner : GetPosition();
}

int64_t WriteBufferStream::GetSize() const {
  if (!inner_) return 0;
  const int64_t inner = inner_->GetSize();
  // Pending bytes can reach past the inner end: inner size 100, position_ 100 and 20 pending bytes
  // give 120.
  return inner > GetPosition() ? inner : GetPosition();
}

Status WriteBufferStream::Seek(int32_t origin, int64_t offset) {
  Status s = Flush();
  if (Failed(s)) return s;
  s = inner_->Seek(origin, offset);
  position_ = inner_->GetPosition();
  return s;
}

Status WriteBufferStream::Read(void* buffer, int64_t count, int64_t& read) {
  read = 0;
  Status s = Flush();
  if (Failed(s)) return s;
  s = inner_->Read(buffer, count, read);
  position_ = inner_->GetPosition();
  return s;
}

Status WriteBufferStream::ReadAt(void* buffer, int64_t count, int32_t origin, int64_t offset, int64_t& read) {
  read = 0;
  const Status s = Flush();
  if (Failed(s)) return s;
  return IoStream::ReadAt(buffer, count, origin, offset, read);
}

Status WriteBufferStream::SetSize(int64_t size) {
  Status s = Flush();
  if (Failed(s)) return s;
  s = inner_->SetSize(size);
  position_ = inner_->GetPosition();
  return s;
}

Status WriteBufferStream::Write(const void* data, int64_t count, int64_t& written) {
  written = 0;
  if (count == 0) return kOk;
  if (count < 0 || !data) return kInvalidArgument;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const uint32_t room = bufferSize_ - pending_;
  // Strictly less, so a write that exactly fills the buffer takes the path below and is flushed at
  // once.
  if (count < room) {
    std::memcpy(buffer_ + pending_, bytes, static_cast<size_t>(count));
    pending_ += static_cast<uint32_t>(count);
    written = count;
    return kOk;
  }
  int64_t rest = count;
  // Tops the buffer up so that a full one goes out: with 4096 bytes of buffer and 4000 pending, a
  // write of 200 adds 96, flushes 4096 and keeps 104. A write of 5000 skips this and goes out
  // directly after the flush.
  if (count <= bufferSize_ && room > 0) {
    std::memcpy(buffer_ + pending_, bytes, room);
    pending_ += room;
    bytes += room;
    rest -= room;
    written = room;
  }
  Status s = Flush();
  if (Failed(s)) return s;
  if (rest == 0) return kOk;
  if (rest <= bufferSize_) {
    std::memcpy(buffer_, bytes, static_cast<size_t>(rest));
    pending_ = static_cast<uint32_t>(rest);
    written += rest;
    return kOk;
  }
  // Flush does not seek when nothing was pending, so the inner stream is positioned here.
  s = inner_->Seek(kSeekSet, position_);
  if (Failed(s)) return s;
  int64_t direct = 0;
  s = inner_->Write(bytes, rest, direct);
  position_ = inner_->GetPosition();
  if (Failed(s)) return s;
  if (direct != rest) return kInternalError;
  written += rest;
  return kOk;
}

Status WriteBufferStream::CopyFrom(IoStream* source, int32_t origin, int64_t offset, int64_t count,
                                   int64_t& copied) {
  copied = 0;
  if (count < 1) return kOk;
  if (!source) return kInvalidArgument;
  if (!buffer_) return kNotInitialized;
  // A copy larger than the buffer goes straight to the inner stream, as a large write does (between two
  // files the system then moves the bytes).
  if (count > bufferSize_) {
    Status s = Flush();
    if (!Failed(s)) s = inner_->Seek(kSeekSet, position_);
    if (!Failed(s)) s = inner_->CopyFrom(source, origin, offset, count, copied);
    position_ = inner_->GetPosition();
    return s;
  }
  const int64_t remembered = source->GetPosition();
  Status s = source->Seek(origin, offset);
  if (Failed(s)) return s;
  // A buffer that was full on entry still copies in whole-buffer pieces once written out.
  int64_t piece = bufferSize_ - pending_;
  if (piece == 0) piece = bufferSize_;
  while (copied < count) {
    // Emptying the buffer each round makes pending_ 0, so a piece always fits. The last piece
    // stays pending.
    s = Flush();
    if (Failed(s)) break;
    const int64_t n = count - copied < piece ? count - copied : piece;
    int64_t got = 0;
    s = source->Read(buffer_ + pending_, n, got);
    // A source that ends early is an error here, and the bytes of that short piece are neither
    // kept nor counted.
    if (!Failed(s) && got < n) s = kInternalError;
    if (Failed(s)) break;
    pending_ += static_cast<uint32_t>(got);
    copied += got;
  }
  // The source gets its position back after a failure too; the first error takes precedence over
  // one from this seek.
  const Status back = source->Seek(kSeekSet, remembered);
  return Failed(s) ? s : back;
}

Status WriteBufferStream::Commit() {
  const Status s = Flush();
  return Failed(s) ? s : inner_->Commit();
}

Status WriteBufferStream::ReleaseView() {
  const Status s = Flush();
  return Failed(s) ? s : inner_->ReleaseView();
}

// If the flush fails, the inner stream stays open with the bytes still pending; Discard drops them
// so that Close can go through.
Status WriteBufferStream::Close() {
  const Status s = Flush();
  return Failed(s) ? s : inner_->Close();
}

Status WriteBufferStream::Rewind() {
  const Status s = Flush();
  if (Failed(s)) return s;
  // The inner stream is not moved here; the next write to it seeks to position_ first.
  position_ = 0;
  return kOk;
}

IoStream* WriteBufferStream::Clone(Status* status) {
  if (status) *status = kUnsupportedOperation;
  return nullptr;
}

}  // namespace qk::io
