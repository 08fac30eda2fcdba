#include "pdf/document/DocumentByteSources.h"

#include <algorithm>

#include "pdf/document/TempBlockStore.h"
#include "pdf/objects/PdfObject.h"

namespace qk::pdf {

namespace {

// The document's critical section for one access to its file.
struct CriticalHold {
  explicit CriticalHold(PdfStreamDocument* d) : document(d) { document->EnterCritical(); }
  ~CriticalHold() { document->LeaveCritical(); }
  PdfStreamDocument* document;
};

constexpr uint64_t kFilterSkipPiece = 65536;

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
  int64_t got = 0;
  const io::Status s = file->ReadAt(buffer, std::min<int64_t>(count, size - position_), io::kSeekSet, position_, got);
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
  return store_ ? store_->Offset(start_, consumed_ - windowFill + readPosition) : -1;
}

// ------------------------------------------------------------------------------ decoded stream data

int32_t FilterReaderByteSource::Seek(int64_t position) {
  if (!reader_) return kPdfInternalError;
  if (position < 0) return kPdfInternalError;
  // Decoding is forward only: a position behind starts over.
  if (position < consumed_) {
    const HRESULT hr = reader_->Reset();
    if (FAILED(hr)) return hr;
    consumed_ = 0;
  }
  lastRead_ = 0;
  const int64_t skipped = Skip(position - consumed_);
  return skipped < 0 ? static_cast<int32_t>(skipped) : 0;
}

int64_t FilterReaderByteSource::Skip(int64_t count) {
  if (!reader_) return kPdfInternalError;
  if (count < 0) return kPdfInternalError;
  lastRead_ = 0;
  int64_t done = 0;
  while (done < count) {
    uint64_t skipped = 0;
    const HRESULT hr = reader_->Skip(std::min<uint64_t>(kFilterSkipPiece, static_cast<uint64_t>(count - done)), &skipped);
    consumed_ += static_cast<int64_t>(skipped);
    done += static_cast<int64_t>(skipped);
    if (FAILED(hr)) return hr;
    if (skipped == 0) return kPdfEndOfData;
  }
  return done;
}

int32_t FilterReaderByteSource::Read(void* buffer, uint32_t count) {
  if (!reader_) return kPdfInternalError;
  uint32_t got = 0;
  const HRESULT hr = reader_->Read(buffer, count, &got);
  lastRead_ = got;
  consumed_ += got;
  if (got > 0) return static_cast<int32_t>(got);
  return FAILED(hr) ? hr : kPdfEndOfData;
}

}  // namespace qk::pdf
