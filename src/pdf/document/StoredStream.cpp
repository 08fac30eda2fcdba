/*
 * Turns a stretch of stored bytes, in the document's file or in a data store, into a chain of
 * readers that yields decoded data. OpenStoredStreamReader takes the range from a stream's body
 * and hands it to OpenStoredRangeReader, which puts a StoredRangeReader at the bottom and one
 * decoder per filter above it. A Read on the top stage then pulls bytes up through the stages
 * below, and ReadAllFrom drains such a chain into an IoStream. The underlying stream is shared, so
 * cloning, reading and deleting clones happen inside the document's critical section.
 */
#include "pdf/document/StoredStream.h"

#include <cstring>

#include "pdf/document/PdfDocument.h"
#include "pdf/filters/FilterBase.h"
#include "pdf/filters/FilterFactories.h"

namespace qk::pdf {

namespace {

// Installed as head.destroy. The cast back from StreamData relies on head being the first member
// of FileStreamBody.
void DestroyFileStreamBody(StreamData* data) {
  auto* body = reinterpret_cast<FileStreamBody*>(data);
  if (body->head.dictionary) body->head.dictionary->Release();
  delete body->dataStore;
  qk_free(body);
}

// The bottom of a reading chain: a range of the document's file (or of a data store), read through a
// clone of its own so that other users keep their positions.
class StoredRangeReader final : public FilterReaderBase {
 public:
  static constexpr FilterName kName{0, 0, kFilterRawStage};
  // Takes ownership of stream, but keeps only a plain pointer to document, which must outlive the
  // reader.
  StoredRangeReader(PdfDocument* document, io::IoStream* stream, int64_t offset, int64_t length)
      : FilterReaderBase(kName), document_(document), stream_(stream), offset_(offset), length_(length) {}
  ~StoredRangeReader() override {
    document_->EnterCritical();
    delete stream_;
    document_->LeaveCritical();
  }

  // The source and range come through the constructor, since no stage lies below this one.
  STDMETHODIMP Init(IFilterReader*, PdfObject*, IUnknown*, uint32_t) override { return E_NOTIMPL; }
  STDMETHODIMP Reset() override {
    position_ = 0;
    return S_OK;
  }
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override {
    if (!read) return E_POINTER;
    *read = 0;
    if (position_ >= length_) return kFilterEndOfData;
    // Clips to the range: with length_ 1000, position_ 900 and count 4096, want is 100. The result
    // never exceeds count, so the later cast to uint32_t loses nothing.
    const int64_t want = length_ - position_ < count ? length_ - position_ : count;
    int64_t got = 0;
    io::Status s = 0;
    // The file is shared with the document's other readers: touched under its critical section.
    document_->EnterCritical();
    // A start at or past the end of the file skips the read, leaving got at 0, which ends the data
    // below.
    if (offset_ + position_ < stream_->GetSize())
      s = stream_->ReadAt(buffer, want, io::kSeekSet, offset_ + position_, got);
    document_->LeaveCritical();
    // kEndOfData is no damage: bytes that arrived with it are still delivered.
    if (io::Failed(s) && s != io::kEndOfData) {
      document_->AddDamage(IoErrorDamageFlag(s));
      return s;
    }
    if (got <= 0) {
      // The file ends before the range does.
      position_ = length_;
      return kFilterEndOfData;
    }
    position_ += got;
    *read = static_cast<uint32_t>(got);
    return S_OK;
  }

 private:
  PdfDocument* document_;
  io::IoStream* stream_;
  int64_t offset_;
  int64_t length_;
  // Relative to offset_, and moved only by Reset and Read.
  int64_t position_ = 0;
};

// A parameter array shorter than the filter array gives null for the missing entries.
PdfObject* ItemOrNull(PdfObject* array, uint32_t index) {
  return array && index < array->ArrayCount() ? array->ItemAt(index) : nullptr;
}

}  // namespace

// dataStore is taken over as well, and deleted when the allocation fails.
FileStreamBody* NewFileStreamBody(PdfObject* dictionary, int64_t offset, int64_t length, io::IoStream* dataStore) {
  auto* body = static_cast<FileStreamBody*>(qk_malloc(static_cast<int64_t>(sizeof(FileStreamBody))));
  if (!body) {
    if (dictionary) dictionary->Release();
    delete dataStore;
    return nullptr;
  }
  body->head.dictionary = dictionary;
  body->head.destroy = DestroyFileStreamBody;
  body->dataStore = dataStore;
  body->offset = offset;
  body->length = length;
  return body;
}

// Builds the chain from the bottom up: for the filters [ASCIIHexDecode FlateDecode] the range
// reader feeds the hex decoder, which feeds the Flate decoder returned to the caller. Any failure
// releases the chain built so far and leaves *reader null.
HRESULT OpenStoredRangeReader(PdfDocument* document, PdfObject* dictionary, io::IoStream* dataStore, int64_t offset,
                              int64_t length, bool decode, IFilterReader** reader) {
  if (!reader) return E_POINTER;
  *reader = nullptr;
  io::IoStream* base = dataStore ? dataStore : document->SourceStream();
  if (!base) return kPdfInternalError;
  io::Status cloned = 0;
  document->EnterCritical();
  io::IoStream* clone = base->Clone(&cloned);
  document->LeaveCritical();
  if (!clone) return io::Failed(cloned) ? cloned : kPdfOutOfMemory;
  // A negative length becomes an empty range. Until the reader exists the clone still belongs to
  // this function, hence the delete on failure.
  IFilterReader* current = com::QKCreate<StoredRangeReader>(document, clone, offset, length < 0 ? 0 : length);
  if (!current) {
    document->EnterCritical();
    delete clone;
    document->LeaveCritical();
    return kPdfOutOfMemory;
  }
  if (decode && dictionary) {
    PdfObject* filter = dictionary->FindEntry(PdfAtoms::Filter);
    PdfObject* parms = dictionary->FindEntry(PdfAtoms::DecodeParms);
    if (filter && !filter->Loaded()) filter = nullptr;
    if (parms && !parms->Loaded()) parms = nullptr;
    const bool single = filter && filter->RawType() == kPdfName;
    // A name is one step, an array one per element; anything else gives no steps, so the stored
    // bytes come out undecoded.
    const uint32_t steps = single ? 1 : (filter && filter->RawType() == kPdfArray ? filter->ArrayCount() : 0);
    PdfObject* parmsArray = parms && parms->RawType() == kPdfArray ? parms : nullptr;
    for (uint32_t i = 0; i < steps; ++i) {
      PdfObject* name = single ? filter : filter->ItemAt(i);
      if (!name || name->Type() != kPdfName) continue;
      const PdfAtom atom = NameAtomOr(name, 0);
      if (atom == PdfAtoms::Crypt) continue;  // decryption sits below the chain
      PdfObject* p = single ? parms : ItemOrNull(parmsArray, i);
      if (p && p->Type() == kPdfNull) p = nullptr;
      IFilterReader* stage = nullptr;
      // Atom 0, the fallback of NameAtomOr, fails the whole open instead of skipping the stage.
      HRESULT hr = atom ? FilterFactories::Instance().CreateDecoder(atom, &stage) : kUnknownStreamFilter;
      if (SUCCEEDED(hr)) {
        hr = stage->Init(current, p, nullptr, 2);
        if (FAILED(hr)) stage->Release();
      }
      if (FAILED(hr)) {
        current->Release();
        return hr;
      }
      current->Release();  // the stage holds its source
      current = stage;
    }
  }
  HRESULT hr = current->Reset();
  if (FAILED(hr)) {
    current->Release();
    return hr;
  }
  *reader = current;
  return S_OK;
}

// Stops at kFilterEndOfData only; an empty successful read just loops. On an error, what was
// already written stays in out, and the reader remains the caller's to release.
HRESULT ReadAllFrom(IFilterReader* reader, io::IoStream& out) {
  uint8_t block[kFilterBufferSize];
  for (;;) {
    uint32_t got = 0;
    HRESULT hr = reader->Read(block, sizeof block, &got);
    if (hr == kFilterEndOfData) return S_OK;
    if (FAILED(hr)) return hr;
    int64_t written = 0;
    const io::Status s = got ? out.Write(block, got, written) : io::kOk;
    if (io::Failed(s)) return s == io::kOutOfMemory ? kPdfOutOfMemory : s;
  }
}

HRESULT OpenStoredStreamReader(PdfDocument* document, PdfObject* stream, bool decode, IFilterReader** reader) {
  if (!reader) return E_POINTER;
  *reader = nullptr;
  if (!document || !stream || stream->Type() != kPdfStream) return kPdfInternalError;
  FileStreamBody* body = BodyOf(stream);
  io::IoStream* store = body->dataStore;
  return OpenStoredRangeReader(document, body->head.dictionary, store, body->offset, body->length, decode, reader);
}

}  // namespace qk::pdf
