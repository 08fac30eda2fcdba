/*
 * Supplies bytes to a tokenizer from the document's file, from a temporary block store or from a
 * decoding reader, and parses object stream members out of such bytes. Each source keeps a
 * position of its own; Read answers a count when bytes came and otherwise a status, except that
 * the file source can answer 0 at its end. The decoding source only goes forward, so it keeps its
 * latest bytes in a ring that serves short steps back. The member parser moves its source only
 * when the tokenizer's window does not cover the offset, and can reuse its last result.
 */
#include "pdf/document/DocumentByteSources.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pdf/document/PdfDocument.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/objects/PdfObject.h"
#include "platform/MemoryOs.h"

namespace qk::pdf {

namespace {

// The document's critical section for one access to its file.
struct CriticalHold {
  explicit CriticalHold(PdfStreamDocument* d) : document(d) { document->EnterCritical(); }
  ~CriticalHold() { document->LeaveCritical(); }
  PdfStreamDocument* document;
};

constexpr uint64_t kFilterSkipPiece = 65536;
// The kept bytes of decoded data start in a small ring that doubles up to the look-back as they grow.
constexpr uint32_t kFilterKeepStart = 65536;

}  // namespace

// ------------------------------------------------------------------------------ the document's file

int64_t DocumentFileByteSource::GetSize() const {
  if (!document_) return 0;
  CriticalHold hold(document_);
  io::IoStream* file = document_->SourceStream();
  return file ? file->GetSize() : 0;
}

int64_t DocumentFileByteSource::Skip(int64_t count) {
  if (!document_) return kPdfInternalError;
  CriticalHold hold(document_);
  io::IoStream* file = document_->SourceStream();
  if (!file) return kPdfInternalError;
  position_ += count;
  return file->Seek(io::kSeekSet, position_);
}

int32_t DocumentFileByteSource::Read(void* buffer, uint32_t count) {
  if (!document_) return kPdfInternalError;
  CriticalHold hold(document_);
  io::IoStream* file = document_->SourceStream();
  if (!file) return kPdfInternalError;
  const int64_t size = file->GetSize();
  if (position_ >= size) return 0;
  const int64_t ask = std::min<int64_t>({count, size - position_, chunk_});
  // Reads grow with use: a chunk of 65536 becomes 262144 and then 1048576, where it stays, so a
  // short visit reads little and a long run needs few calls.
  if (chunk_ < (1u << 20)) chunk_ *= 4;
  int64_t got = 0;
  const io::Status s = file->ReadAt(buffer, ask, io::kSeekSet, position_, got);
  if (got > 0) position_ += got;
  // Bytes that arrived count; a failure with none is the answer.
  return got > 0 || !io::Failed(s) ? static_cast<int32_t>(got) : s;
}

// ------------------------------------------------------------------------------ the temporary store

int32_t TempStoreByteSource::Seek(int64_t position) {
  start_ = position;
  consumed_ = 0;
  return store_ ? store_->Seek(position) : kStoreNotOpen;
}

int64_t TempStoreByteSource::Skip(int64_t count) {
  if (!store_) return kStoreNotOpen;
  if (count < 0) return kPdfInternalError;
  consumed_ += count;
  const int64_t to = store_->Offset(store_->Cursor(), count);
  if (to < 0) return kStoreBadPosition;
  return store_->Seek(to);
}

int32_t TempStoreByteSource::Read(void* buffer, uint32_t count) {
  if (!store_) return kStoreNotOpen;
  int64_t got = 0;
  const HRESULT hr = store_->Read(buffer, count, &got);
  consumed_ += got;
  return got > 0 ? static_cast<int32_t>(got) : FAILED(hr) ? hr : kStoreEndOfData;
}

int64_t TempStoreByteSource::Tell(uint32_t windowFill, uint32_t readPosition) const {
  // Bytes handed out since start_, less the window's fill, plus the part of it already read: 300
  // consumed, 100 in the window and 40 of them read give the position 240 bytes after start_.
  return store_ ? store_->Offset(start_, consumed_ - windowFill + readPosition) : -1;
}

// ------------------------------------------------------------------------------ decoded stream data

FilterReaderByteSource::~FilterReaderByteSource() { FreeRing(); }

void FilterReaderByteSource::FreeRing() {
  if (!ring_) return;
  platform::MemUnpoison(ring_, capacity_);
  delete[] ring_;
  ring_ = nullptr;
}

void FilterReaderByteSource::Grow(uint32_t needed) {
  // needed must not exceed lookBack_, or the loop would not end; Keep sees to that. With a
  // look-back of 200000 and 150000 needed, the size goes 65536, 131072, 200000.
  uint32_t size = capacity_ ? capacity_ : std::min<uint32_t>(lookBack_, kFilterKeepStart);
  while (size < needed) size = size > lookBack_ / 2 ? lookBack_ : size * 2;
  uint8_t* ring = new (std::nothrow) uint8_t[size];
  // Without the memory fewer bytes stay kept: seeks back get refused sooner, nothing else changes.
  if (!ring) return;
  // Bytes not written yet stay poisoned in the sanitizer builds, so that handing one out is reported.
  platform::MemPoison(ring, size);
  // A byte's place is its position modulo the ring size, so a new size can move it: position 70000
  // lies at 4464 in a ring of 65536 and at 70000 in one of 131072. Each run stops where either
  // ring wraps. With nothing kept the loop is not entered, so a zero capacity_ is no divisor.
  for (int64_t p = decoded_ - kept_; p < decoded_;) {
    const uint32_t at = static_cast<uint32_t>(p % capacity_);
    const uint32_t to = static_cast<uint32_t>(p % size);
    const uint32_t n = static_cast<uint32_t>(
        std::min<int64_t>({decoded_ - p, int64_t{capacity_} - at, int64_t{size} - to}));
    platform::MemUnpoison(ring + to, n);
    std::memcpy(ring + to, ring_ + at, n);
    p += n;
  }
  // FreeRing unpoisons capacity_ bytes of the old ring, so capacity_ may change only afterwards.
  FreeRing();
  ring_ = ring;
  capacity_ = size;
}

void FilterReaderByteSource::Keep(const uint8_t* bytes, uint32_t count) {
  if (lookBack_ == 0 || count == 0) return;
  if (capacity_ < lookBack_ && kept_ + uint64_t{count} > capacity_)
    Grow(static_cast<uint32_t>(std::min<uint64_t>(lookBack_, kept_ + uint64_t{count})));
  if (capacity_ == 0) return;
  // The bytes follow decoded_; of more than fit, the last ones are kept.
  int64_t p = decoded_;
  // Of 70000 bytes for a ring of 65536 the first 4464 are dropped, and p moves along so that the
  // rest land at their own positions.
  if (count > capacity_) {
    bytes += count - capacity_;
    p += count - capacity_;
    count = capacity_;
  }
  for (const int64_t end = p + count; p < end;) {
    const uint32_t at = static_cast<uint32_t>(p % capacity_);
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(end - p, int64_t{capacity_} - at));
    platform::MemUnpoison(ring_ + at, n);
    std::memcpy(ring_ + at, bytes, n);
    bytes += n;
    p += n;
  }
  kept_ = static_cast<uint32_t>(std::min<uint64_t>(capacity_, kept_ + uint64_t{count}));
}

void FilterReaderByteSource::CopyKept(int64_t from, uint8_t* out, uint32_t count) const {
  while (count > 0) {
    const uint32_t at = static_cast<uint32_t>(from % capacity_);
    const uint32_t n = std::min(count, capacity_ - at);
    std::memcpy(out, ring_ + at, n);
    out += n;
    from += n;
    count -= n;
  }
}

int32_t FilterReaderByteSource::Seek(int64_t position) {
  if (!reader_) return kPdfInternalError;
  if (position < 0) return kPdfInternalError;
  // Decoding is forward only and never starts over.
  if (position < decoded_ - kept_) return static_cast<int32_t>(kPdfInvalidObjectStream);
  // With 1000 bytes decoded and 400 kept, 600 to 1000 are reached by moving position_ alone, 599
  // is refused above and 1500 skips 500 more in the reader.
  if (position <= decoded_) {
    position_ = position;
    return 0;
  }
  position_ = decoded_;
  const int64_t skipped = Skip(position - decoded_);
  return skipped < 0 ? static_cast<int32_t>(skipped) : 0;
}

int64_t FilterReaderByteSource::Skip(int64_t count) {
  if (!reader_) return kPdfInternalError;
  if (count < 0) return kPdfInternalError;
  const int64_t fromKept = std::min(count, decoded_ - position_);
  position_ += fromKept;
  int64_t done = fromKept;
  while (done < count) {
    if (decoded_ >= limit_) return kPdfEndOfData;
    uint64_t skipped = 0;
    const uint64_t piece = std::min<uint64_t>({kFilterSkipPiece, static_cast<uint64_t>(count - done),
                                               static_cast<uint64_t>(limit_ - decoded_)});
    const HRESULT hr = reader_->Skip(piece, &skipped);
    // Skipped bytes do not pass through the ring, so what it holds no longer ends at decoded_ and
    // has to be given up.
    if (skipped > 0) kept_ = 0;
    decoded_ += static_cast<int64_t>(skipped);
    position_ = decoded_;
    done += static_cast<int64_t>(skipped);
    if (FAILED(hr)) return hr;
    // Without this an exhausted reader would keep the loop going for ever.
    if (skipped == 0) return kPdfEndOfData;
  }
  return done;
}

int32_t FilterReaderByteSource::Read(void* buffer, uint32_t count) {
  if (!reader_) return kPdfInternalError;
  // Kept bytes are served alone, even when count asks for more; the next call goes on from there.
  if (position_ < decoded_) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count, decoded_ - position_));
    CopyKept(position_, static_cast<uint8_t*>(buffer), n);
    position_ += n;
    return static_cast<int32_t>(n);
  }
  if (decoded_ >= limit_) return kPdfEndOfData;
  count = static_cast<uint32_t>(std::min<int64_t>(count, limit_ - decoded_));
  uint32_t got = 0;
  const HRESULT hr = reader_->Read(buffer, count, &got);
  // Kept while decoded_ still ends the bytes that the ring holds.
  Keep(static_cast<const uint8_t*>(buffer), got);
  decoded_ += got;
  position_ = decoded_;
  if (got > 0) return static_cast<int32_t>(got);
  return FAILED(hr) ? hr : kPdfEndOfData;
}

// ------------------------------------------------------------------------------ object stream members

int32_t ObjectStreamMemberParser::Parse(int64_t offset, int64_t next, PdfObjectPtr& value) {
  value.Reset();
  // A value at 104 first parsed from 100 also answers 102, while 105 is parsed anew.
  if (from_ >= 0 && offset >= from_ && offset <= start_ && (status_ < 0 || copy_)) {
    // Only white space lies between this offset and the last member's value: a parse from here meets
    // what that parse met.
    if (status_ < 0) return status_;
    value.Reset(CloneObject(copy_.Get(), false));
    if (!value) return kPdfOutOfMemory;
    if (next < offset || next > start_) copy_.Reset();
    return status_;
  }
  // Forgotten before the parse, so that an early return leaves no stale result behind.
  from_ = -1;
  copy_.Reset();
  if (offset < reach_ - kObjectStreamLookBack) return static_cast<int32_t>(kPdfInvalidObjectStream);
  int32_t s = 0;
  if (!tk_.SeekInWindow(offset)) {
    tk_.Reset();
    s = source_.Seek(offset);
    tk_.SetSource(&source_);
  }
  if (s < 0) return s;
  s = tk_.SkipWhitespace();
  if (s < 0 && s != kPdfEndOfData) return s;
  const int64_t start = tk_.Tell();
  if (s >= 0) s = tk_.NextToken();
  if (s >= 0) s = tk_.MakeObject(value);
  // The farthest point read, updated also when parsing the value fails; the look-back test above
  // measures from it.
  reach_ = std::max(reach_, tk_.Tell());
  if (IsStoppingStatus(s)) return s;
  // Cloning costs, so a result is remembered only if the next member's offset lies in the same
  // white space or at the same value. If the clone fails, value is still returned and the next
  // call parses again.
  if (next >= offset && next <= start) {
    if (s >= 0) copy_.Reset(CloneObject(value.Get(), false));
    if (s < 0 || copy_) {
      from_ = offset;
      start_ = start;
      status_ = s;
    }
  }
  return s;
}

}  // namespace qk::pdf
