/*
 * Moves stream data between its storage and the filter chain. Two readers serve a bounded range:
 * one from its own source or the document's shared file, the other from a view on a temporary
 * store. Another reader decrypts whatever source it is bound to, straight into the caller's
 * buffer. The writer collects data in a store, moves it from memory to a temporary file when it
 * grows past a limit, and on Close hands store and dictionary to the stream object. The two
 * storage readers keep the document's access lock from Attach until they are destroyed or attached
 * again.
 */
#include "pdf/filters/StreamDataIo.h"

#include "io/FileStreams.h"
#include "io/MemoryStreams.h"
#include "pdf/filters/StreamObjects.h"

namespace qk::pdf {
namespace {

// Facilities whose failures mean the document's file could not be read: IO and the operating system.
bool IsReadDamage(HRESULT status) {
  const uint32_t facility = (static_cast<uint32_t>(status) >> 16) & 0x1FF;
  // The facility is taken from the bits above the low 16: 0x80020005 gives 2. Success codes are
  // not damage, whatever their facility.
  return FAILED(status) && (facility == 2 || facility == 511);
}

}  // namespace

// ---------------------------------------------------------------------------------- StoredDataReader

StoredDataReader::~StoredDataReader() {
  // The source is deleted inside the document's critical section, and access is unlocked last
  // because that section still needs the document.
  if (source_) {
    CriticalScope hold(document_);
    delete source_;
  }
  if (document_) document_->UnlockAccess();
}

// Takes ownership of source and limits the range to what the store holds. It does not seek the
// source, so Reset has to run before the first Read unless the source already stands at the start.
HRESULT StoredDataReader::Attach(PdfStreamDocument* document, io::IoStream* source, int64_t offset, int64_t length) {
  if (document_) document_->UnlockAccess();
  document_ = document;
  if (document_) document_->LockAccess();
  // Attaching the same source again must not delete it.
  if (source_ != source) delete source_;
  source_ = source;
  CriticalScope hold(document_);
  int64_t size = 0;
  if (source_) {
    size = source_->GetSize();
  } else if (document_) {
    if (io::IoStream* file = document_->SourceStream()) size = file->GetSize();
  }
  start_ = offset < 0 ? 0 : offset > size ? size : offset;
  // Comparing with size - start_ avoids overflow in start_ + length. With size 1000, offset 900
  // and length 200 the range ends at 1000; a length of 0 or less gives an empty range.
  end_ = length > 0 && length <= size - start_ ? start_ + length : length > 0 ? size : start_;
  position_ = start_;
  return S_OK;
}

// Records read damage on the document and returns the status unchanged, so callers can wrap their
// return value in it.
HRESULT StoredDataReader::NoteFailure(HRESULT status) {
  if (document_ && IsReadDamage(status)) {
    CriticalScope hold(document_);
    document_->AddDamage(kIoErrorDamageFlag);
  }
  return status;
}

STDMETHODIMP StoredDataReader::Reset() {
  position_ = start_;
  if (source_) return NoteFailure(source_->Seek(io::kSeekSet, start_));
  // Without a source of its own nothing needs seeking here, because Read seeks the shared file
  // each time.
  return document_ ? S_OK : kPdfInternalError;
}

STDMETHODIMP StoredDataReader::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (read) *read = 0;
  // Once the range is used up, count becomes 0 and the normal end is reported without noting
  // damage.
  if (static_cast<int64_t>(count) > end_ - position_) count = static_cast<uint32_t>(end_ - position_);
  if (count == 0) return kFilterEndOfData;
  int64_t got = 0;
  HRESULT hr;
  if (source_) {
    hr = source_->Read(buffer, count, got);
  } else {
    if (!document_) return kPdfInternalError;
    // The file position is shared through the document, so seek and read must happen under one
    // lock; otherwise another user could move it in between.
    CriticalScope hold(document_);
    io::IoStream* file = document_->SourceStream();
    if (!file) return kPdfInternalError;
    hr = file->Seek(io::kSeekSet, position_);
    if (SUCCEEDED(hr)) hr = file->Read(buffer, count, got);
  }
  position_ += got;
  if (read) *read = static_cast<uint32_t>(got);
  // Bytes that arrived before a failure are delivered as a success.
  if (FAILED(hr) && got > 0) hr = S_OK;
  // A store that ends before the range does is damage as well.
  if (SUCCEEDED(hr) && got == 0) hr = io::kEndOfData;
  return NoteFailure(hr);
}

STDMETHODIMP StoredDataReader::Skip(uint64_t count, uint64_t* skipped) {
  if (skipped) *skipped = 0;
  if (count > static_cast<uint64_t>(end_ - position_)) count = static_cast<uint64_t>(end_ - position_);
  if (count == 0) return kFilterEndOfData;
  // An own source must be moved along with position_; for the shared file, changing position_ is
  // enough.
  if (source_) {
    const HRESULT hr = source_->Seek(io::kSeekCurrent, static_cast<int64_t>(count));
    if (FAILED(hr)) return NoteFailure(hr);
  }
  position_ += static_cast<int64_t>(count);
  if (skipped) *skipped = count;
  return S_OK;
}

// ---------------------------------------------------------------------------------- TempStoreDataReader

TempStoreDataReader::~TempStoreDataReader() {
  if (view_) {
    CriticalScope hold(document_);
    delete view_;
  }
  if (document_) document_->UnlockAccess();
}

// Takes ownership of view. A negative length counts as 0, and Reset is what moves the view to its
// beginning.
HRESULT TempStoreDataReader::Attach(PdfStreamDocument* document, io::IoStream* view, int64_t length) {
  if (document_) document_->UnlockAccess();
  document_ = document;
  if (document_) document_->LockAccess();
  if (view_ != view) delete view_;
  view_ = view;
  length_ = remaining_ = length > 0 ? length : 0;
  return S_OK;
}

STDMETHODIMP TempStoreDataReader::Reset() {
  if (!view_) return E_FAIL;
  const HRESULT hr = view_->Seek(io::kSeekSet, 0);
  // The count is restored only after the seek succeeds, so it stays in step with the view's
  // position.
  if (SUCCEEDED(hr)) remaining_ = length_;
  return hr;
}

STDMETHODIMP TempStoreDataReader::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (read) *read = 0;
  if (!view_) return E_FAIL;
  if (static_cast<int64_t>(count) > remaining_) count = static_cast<uint32_t>(remaining_);
  if (count == 0) return kFilterEndOfData;
  int64_t got = 0;
  HRESULT hr = view_->Read(buffer, count, got);
  remaining_ -= got;
  if (read) *read = static_cast<uint32_t>(got);
  // Any bytes read count as success, even if the view reported a failure with them.
  if (got > 0) return S_OK;
  // The chain ended before the stream's length did.
  return FAILED(hr) ? hr : io::kEndOfData;
}

STDMETHODIMP TempStoreDataReader::Skip(uint64_t count, uint64_t* skipped) {
  if (skipped) *skipped = 0;
  if (!view_) return E_FAIL;
  if (count > static_cast<uint64_t>(remaining_)) count = static_cast<uint64_t>(remaining_);
  if (count == 0) return kFilterEndOfData;
  const HRESULT hr = view_->Seek(io::kSeekCurrent, static_cast<int64_t>(count));
  if (FAILED(hr)) return hr;
  // Reduced after the seek, so a failed skip leaves the count unchanged.
  remaining_ -= static_cast<int64_t>(count);
  if (skipped) *skipped = count;
  return S_OK;
}

// ---------------------------------------------------------------------------------- DecryptingReader

DecryptingReader::~DecryptingReader() {
  if (cipher_) cipher_->Release();
  qk_free(input_);
}

// Builds a reader that takes its own reference on the cipher. A null cipher is allowed: Read then
// passes the source through, and no input buffer is allocated.
HRESULT DecryptingReader::Create(IFilterReader* source, IStreamCipher* cipher, IFilterReader** out) {
  *out = nullptr;
  DecryptingReader* reader = com::QKCreate<DecryptingReader>();
  if (!reader) return kFilterOutOfMemory;
  if (cipher && !(reader->input_ = static_cast<uint8_t*>(qk_malloc(kInputSize)))) {
    reader->Release();
    return kFilterOutOfMemory;
  }
  if (source) reader->BindSource(source);
  if (cipher) {
    cipher->AddRef();
    reader->cipher_ = cipher;
  }
  *out = reader;
  return S_OK;
}

STDMETHODIMP DecryptingReader::Reset() {
  if (!source_) return E_FAIL;
  sourceEnded_ = false;
  if (cipher_) {
    HRESULT hr = cipher_->Start();
    // Clears the buffers set by earlier reads, since the output pointer belonged to a previous
    // caller.
    if (SUCCEEDED(hr)) hr = cipher_->SetInput(nullptr, 0);
    if (SUCCEEDED(hr)) hr = cipher_->SetOutput(nullptr, 0);
    if (FAILED(hr)) return hr;
  }
  return ResetSource();
}

// Runs the cipher until the caller's buffer is full, the data ends or something fails. Each turn
// of the loop acts on the last cipher status: output full returns, a need for input fetches a
// block, and the end of the source leads to Finish.
STDMETHODIMP DecryptingReader::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (read) *read = 0;
  if (!source_) return E_FAIL;
  if (!cipher_) return ReadSourceAsIs(buffer, count, read);
  HRESULT hr = cipher_->SetOutput(static_cast<uint8_t*>(buffer), count);
  if (FAILED(hr)) return hr;
  auto produced = [&]() -> uint32_t {
    uint32_t left = 0;
    // With count 100 and 36 bytes of room left, 64 were produced. A failed query or an impossible
    // value counts as nothing produced.
    return SUCCEEDED(cipher_->GetOutputLeft(&left)) && left <= count ? count - left : 0;
  };
  // Processing comes before any fetch, as input set by an earlier call may not be used up yet.
  hr = cipher_->Process();
  for (;;) {
    if (hr == kCipherOutputFull) {
      if (read) *read = count;
      return S_OK;
    }
    if (hr == kCipherNeedsInput && !sourceEnded_) {
      uint32_t got = 0;
      const HRESULT r = ReadSourceAsIs(input_, kInputSize, &got);
      if (r == kFilterEndOfData) {
        // Stays set until Reset, so later calls neither read the source again nor repeat Finish;
        // the result of Finish is handled by the next turn of the loop.
        sourceEnded_ = true;
        hr = cipher_->Finish();
        continue;
      }
      if (FAILED(r)) {
        // Bytes already decrypted in this call are handed out; the failure shows on the next one.
        const uint32_t n = produced();
        if (read) *read = n;
        return n ? S_OK : r;
      }
      hr = cipher_->SetInput(input_, got);
      if (SUCCEEDED(hr)) hr = cipher_->Process();
      continue;
    }
    // Done, or a cipher that asks for input after it was told none will come.
    if (hr == kCipherDone || hr == kCipherNeedsInput) {
      const uint32_t n = produced();
      if (read) *read = n;
      // The end is reported only by a call that yields no bytes, so the last partial block is not
      // lost.
      return n ? S_OK : kFilterEndOfData;
    }
    return hr;
  }
}

// Skips by reading and discarding, so the cipher passes through the same states as in a normal
// read. The scratch buffer is separate because Read fills input_ with encrypted data.
STDMETHODIMP DecryptingReader::Skip(uint64_t count, uint64_t* skipped) {
  if (skipped) *skipped = 0;
  auto* scratch = static_cast<uint8_t*>(qk_malloc(kInputSize));
  if (!scratch) return kFilterOutOfMemory;
  uint64_t done = 0;
  HRESULT hr = S_OK;
  while (done < count) {
    uint32_t got = 0;
    hr = Read(scratch, static_cast<uint32_t>(count - done < kInputSize ? count - done : kInputSize), &got);
    if (FAILED(hr)) break;
    done += got;
  }
  qk_free(scratch);
  if (skipped) *skipped = done;
  // Reaching the end after some bytes is a short skip, told by *skipped; other failures are
  // returned along with the count so far.
  return hr == kFilterEndOfData && done > 0 ? S_OK : hr;
}

// ---------------------------------------------------------------------------------- StreamDataWriter

StreamDataWriter::~StreamDataWriter() { ReleaseAll(); }

void StreamDataWriter::ReleaseAll() {
  delete store_;
  store_ = nullptr;
  if (dictionary_) dictionary_->Release();
  dictionary_ = nullptr;
  if (stream_) stream_->Release();
  stream_ = nullptr;
}

// Takes ownership of store, but adds its own references to stream and dictionary. Whatever was
// attached before is dropped, and writing starts at offset.
HRESULT StreamDataWriter::Attach(PdfObject* stream, PdfObject* dictionary, io::IoStream* store, int64_t offset) {
  ReleaseAll();
  if (stream) stream->AddRef();
  if (dictionary) dictionary->AddRef();
  stream_ = stream;
  dictionary_ = dictionary;
  store_ = store;
  start_ = offset;
  if (!store_) return E_FAIL;
  return store_->Seek(io::kSeekSet, offset);
}

STDMETHODIMP StreamDataWriter::GetDecodeParms(PdfObject** params) {
  if (!params) return E_POINTER;
  *params = PdfObject::NewNull();
  return *params ? S_OK : kFilterOutOfMemory;
}

HRESULT StreamDataWriter::SpillToFile() {
  auto* file = new io::TempFileStream;
  if (!file) return kFilterOutOfMemory;
  HRESULT hr = file->Create(u"s5s", stream_ ? stream_->TempFolder() : u"", false);
  if (FAILED(hr)) {
    delete file;
    return hr;
  }
  // The whole store is copied from position 0, including what lies before start_, so start_ stays
  // valid in the file.
  const int64_t size = store_->GetSize();
  int64_t copied = 0;
  hr = file->CopyFrom(store_, io::kSeekSet, 0, size, copied);
  if (FAILED(hr) || copied != size) {
    delete file;
    // The copy may have moved the position of the old store; it is put back at the end so the
    // store stays usable for appending.
    store_->Seek(io::kSeekSet, store_->GetSize());
    return kPdfInternalError;
  }
  // The memory store is given up only after the full size has been copied.
  delete store_;
  store_ = file;
  return S_OK;
}

STDMETHODIMP StreamDataWriter::Write(const void* data, uint32_t count) {
  if (!store_) return E_FAIL;
  // Checked before writing, so the block that would pass the limit already goes to the file.
  // Stores of another kind are not moved.
  if (store_->GetKind() == io::kStreamGrowableMemory && store_->GetSize() + count > kStreamDataMemoryLimit) {
    const HRESULT hr = SpillToFile();
    if (FAILED(hr)) return hr;
  }
  int64_t written = 0;
  const HRESULT hr = store_->Write(data, count, written);
  if (FAILED(hr)) return hr;
  return written == count ? S_OK : kStreamShortWrite;
}

STDMETHODIMP StreamDataWriter::Close() {
  if (!store_) return E_FAIL;
  HRESULT hr = store_->Commit();
  if (SUCCEEDED(hr)) hr = store_->ReleaseView();
  if (FAILED(hr)) return hr;
  // The length comes from the write position, not the store's size: start 100 and position 350
  // give 250. The position must therefore still be at the end of the written data.
  const int64_t length = store_->GetPosition() - start_;
  if (!dictionary_ || !dictionary_->SetEntryTake(PdfAtoms::Length, PdfObject::NewInt64(length)))
    return kFilterOutOfMemory;
  StreamBody* body = stream_ ? StreamBodyOf(stream_) : nullptr;
  if (!body) return kPdfInternalError;
  // Up to here a failure leaves store and references with the writer, which releases them later.
  // The old data is cleared before the new fields are set.
  ClearStreamData(body);
  body->dictionary = dictionary_;
  body->store = store_;
  body->offset = start_;
  body->length = length;
  // Needs stream_, so it has to come before the release below.
  if (dictionary_->IsDirect()) dictionary_->AttachToHolder(stream_->Holder());
  stream_->MarkModified();
  // Cleared without a release because the stream body now owns the dictionary reference and the
  // store; otherwise ReleaseAll would free them under it. The stream reference was the writer's
  // own and is released.
  dictionary_ = nullptr;
  store_ = nullptr;
  stream_->Release();
  stream_ = nullptr;
  return S_OK;
}

}  // namespace qk::pdf
