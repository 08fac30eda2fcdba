// The members of the object automation interface that need stream data and the serialiser.
#include "pdf/document/ObjectAutomation.h"

#include <cstring>

#include "com/ByteBufferInterface.h"
#include "io/ComStreams.h"
#include "io/MemoryStreams.h"
#include "pdf/document/ObjectWriter.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/document/StoreRecordStream.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/FilterInterfaces.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/objects/PdfObjectAutomation.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {

namespace {

constexpr uint32_t kCopyBuffer = 8192;
// StoreRaw takes this much from the heap, while the smaller kCopyBuffer sits on the stack in
// SetData and CopyDataTo.
constexpr int64_t kRawBuffer = 0x4000;
constexpr uint32_t kRawStoreFlag = 0x1000;
// Stands for short writes as well as short reads: StoreRaw and CopyDataTo return it when fewer
// bytes went through than were asked for.
constexpr HRESULT kShortRead = static_cast<HRESULT>(0x82020011u);

// Holds one COM reference and gives it back on every way out of a scope. The pointer is public so
// that &x.p can serve as an out parameter, and copying is deleted because two holders would
// release the same reference twice.
template <typename T>
struct Released {
  Released() = default;
  explicit Released(T* object) : p(object) {}
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

// A caller's IStream or byte buffer as its own interface: scripts hand objects in as whatever interface
// they hold.
template <typename T>
T* AsInterface(IUnknown* object, REFIID iid) {
  // A successful QueryInterface adds a reference, which the caller must release; the callers here
  // put the result straight into a Released.
  void* p = nullptr;
  return SUCCEEDED(object->QueryInterface(iid, &p)) ? static_cast<T*>(p) : nullptr;
}

// The document's temporary block store holds the bytes; they are read back through a record stream.
HRESULT StoreRaw(PdfObject* stream, IStream* data) {
  // Replaces the stream's data with the given bytes, unfiltered. Everything that can fail happens
  // before ClearStreamData, so a failure leaves the stream with its old dictionary and data.
  StreamBody* body = StreamBodyOf(stream);
  if (!body || !body->dictionary) return E_INVALIDARG;
  io::BufferedComStream source;
  HRESULT hr = source.Attach(data, io::kAccessRead);
  if (FAILED(hr)) return hr;
  const int64_t size = source.GetSize();
  PdfObjectDocument* owner = stream->Document();
  Released<IPdfDocument> held(owner ? owner->GetDocumentInterface() : nullptr);
  auto document = PdfDocument::DocumentBehind(held.p);
  if (!document) return kPdfInternalError;
  TempBlockStore* store = nullptr;
  hr = document->GetTempStore(&store);
  if (FAILED(hr)) return hr;
  // The chain is the document's until the record stream takes it over.
  int64_t record = -1;
  // A negative record means there is nothing to free. The record is set back to -1 once the record
  // stream owns the chain, so later error paths can call this without freeing the chain twice.
  auto freeRecord = [&] {
    if (record < 0) return;
    document->EnterCritical();
    store->Free(record);
    document->LeaveCritical();
  };
  io::IoStream* bytes = nullptr;
  // Empty data allocates no chain; it gets a clone of the document's empty data stream.
  if (size == 0) {
    if (!(bytes = document->CloneEmptyDataStream())) return E_OUTOFMEMORY;
  } else {
    document->EnterCritical();
    hr = store->Allocate(size, &record);
    document->LeaveCritical();
    if (FAILED(hr)) return hr;
    auto* buffer = static_cast<uint8_t*>(qk_malloc(kRawBuffer));
    if (!buffer) hr = io::kOutOfMemory;
    int64_t at = record;
    // For 40000 bytes the pieces are 16384, 16384 and 7232. The caller's stream is read outside
    // the critical section, which is held only while the store is touched.
    for (int64_t done = 0; SUCCEEDED(hr) && done < size; ) {
      const int64_t want = size - done < kRawBuffer ? size - done : kRawBuffer;
      int64_t got = 0;
      const io::Status read = source.ReadAt(buffer, want, io::kSeekSet, done, got);
      if (io::Failed(read) && read != io::kEndOfData) hr = read;
      else if (got != want) hr = kShortRead;
      if (FAILED(hr)) break;
      document->EnterCritical();
      // The lock was released since the last piece and other users of the store may have moved its
      // cursor, so the position is set anew each time.
      hr = store->Seek(at);
      int64_t written = 0;
      if (SUCCEEDED(hr)) hr = store->Write(buffer, got, &written);
      if (SUCCEEDED(hr) && written != got) hr = kShortRead;
      done += got;
      // The cursor leaves the chain after its last byte.
      if (SUCCEEDED(hr) && done < size && (at = store->Cursor()) <= 0) at = store->Offset(record, done);
      document->LeaveCritical();
    }
    qk_free(buffer);
    if (SUCCEEDED(hr) && !(bytes = StoreRecordStream::Open(store, record, true))) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) {
      freeRecord();
      return hr;
    }
    // The chain goes back when the last reader of the bytes lets go.
    record = -1;
  }
  // The new dictionary is built beside the old one. It takes over the existing entries and only
  // Length is set to the new size, so the caller's bytes must already suit any filters named
  // there.
  PdfObjectPtr dictionary(PdfObject::NewDictionary());
  PdfObjectPtr length(PdfObject::NewInt64(size));
  if (!dictionary || !length || !dictionary->CopyEntries(body->dictionary) ||
      !dictionary->SetEntry(length.Get(), PdfAtoms::Length)) {
    // Once the record stream owns the chain, deleting it is enough and freeRecord does nothing.
    delete bytes;
    freeRecord();
    return E_OUTOFMEMORY;
  }
  // From here on nothing returns an error: the old data goes, and the new dictionary and bytes are
  // put in together.
  ClearStreamData(body);
  body->dictionary = dictionary.Detach();
  // The caller's bytes as they are: offset 0, not the negative offset of bytes encrypted like the file's.
  body->store = bytes;
  body->offset = 0;
  body->length = size;
  body->dictionary->AttachToHolder(stream->Holder());
  stream->MarkModified();
  return S_OK;
}

// Writes count bytes through the writer in pieces and closes it when all went through.
template <typename Fill>
HRESULT WriteAll(IFilterWriter* writer, uint64_t count, Fill fill) {
  // With a count of 0 the loop is skipped and the writer is closed at once, which gives an empty
  // stream. Fill must deliver at least one byte or fail, since done would otherwise never reach
  // count.
  HRESULT hr = S_OK;
  uint64_t done = 0;
  while (done < count) {
    const void* piece = nullptr;
    uint32_t n = 0;
    hr = fill(done, &piece, &n);
    if (FAILED(hr)) return hr;
    hr = writer->Write(piece, n);
    // A failed write is the result: nothing was stored.
    if (FAILED(hr)) return hr;
    done += n;
  }
  // Failures have returned already, so this catches success codes with bit 30 set: they go to the
  // caller as they are, without Close. S_OK and S_FALSE go on to Close.
  if (static_cast<uint32_t>(hr) >= 0x40000000u) return hr;
  return writer->Close();
}

// A reader of the stream's data at its start (flags 6 with flag, else 2).
HRESULT OpenResetReader(PdfObject* stream, bool flag, int32_t count, IFilterReader** reader) {
  // When Reset fails the reader is still in *reader, and the caller has to release it.
  const HRESULT hr = OpenStreamReader(stream, reader, flag ? 6 : 2, count);
  return FAILED(hr) ? hr : (*reader)->Reset();
}

// The layer has no fields, so one object can serve all documents; what a call needs comes in
// through its arguments.
class Layer final : public PdfObjectAutomationLayer {
 public:
  HRESULT OpenReader(PdfObject* stream, uint32_t flags, int32_t count, IFilterReader** reader) override {
    return OpenRewoundStreamReader(stream, reader, flags, count);
  }

  HRESULT OpenWriter(PdfObject* stream, IFilterChain* chain, const ImageFormat* format,
                     IFilterWriter** writer) override {
    return OpenStreamWriter(stream, chain, writer, format, 0);
  }

  HRESULT SetData(PdfObject* stream, IStream* given, IFilterChain* chain, const ImageFormat* format,
                  uint32_t flags) override {
    Released<IStream> source(AsInterface<IStream>(given, IID_IStream));
    IStream* data = source.p;
    if (!data) return E_INVALIDARG;
    // The raw way is taken only without a filter chain. If a chain is given, the flag has no
    // effect here and the data goes through a writer.
    if ((flags & kRawStoreFlag) && !chain) return StoreRaw(stream, data);
    io::BufferedComStream bytes;
    HRESULT hr = bytes.Attach(data, io::kAccessRead);
    if (FAILED(hr)) return hr;
    const auto size = static_cast<uint64_t>(bytes.GetSize());
    Released<IFilterWriter> writer;
    hr = OpenStreamWriter(stream, chain, &writer.p, format, 0);
    if (FAILED(hr)) return hr;
    // The fill below reads on from the current position, so the copy has to start at 0 wherever
    // the stream stood.
    hr = bytes.Seek(io::kSeekSet, 0);
    if (FAILED(hr)) return hr;
    uint8_t buffer[kCopyBuffer];
    return WriteAll(writer.p, size, [&](uint64_t done, const void** piece, uint32_t* n) -> HRESULT {
      const int64_t want = size - done < kCopyBuffer ? static_cast<int64_t>(size - done) : kCopyBuffer;
      int64_t got = 0;
      const io::Status read = bytes.Read(buffer, want, got);
      if (io::Failed(read) && read != io::kEndOfData) return read;
      // Size promised more bytes, so reading none is an error; it also keeps WriteAll from looping
      // for ever. A read that is merely short is fine, as the next round asks for the rest.
      if (got == 0) return kFilterInvalidArgument;
      *piece = buffer;
      *n = static_cast<uint32_t>(got);
      return S_OK;
    });
  }

  HRESULT CopyDataTo(PdfObject* stream, IStream* given, int32_t count, bool flag) override {
    Released<IStream> sink(AsInterface<IStream>(given, IID_IStream));
    IStream* target = sink.p;
    if (!target) return E_POINTER;
    Released<IFilterReader> reader;
    HRESULT hr = OpenResetReader(stream, flag, count, &reader.p);
    if (FAILED(hr)) return hr;
    uint8_t buffer[kCopyBuffer];
    for (;;) {
      uint32_t got = 0;
      // A read may deliver bytes together with a failing status, so the bytes are written first
      // and the status is looked at afterwards.
      hr = reader.p->Read(buffer, kCopyBuffer, &got);
      if (got == 0) break;
      ULONG written = 0;
      const HRESULT wrote = target->Write(buffer, got, &written);
      if (FAILED(wrote)) return wrote;
      // A short write loses data: it is a failure, not the end.
      if (written != got) return kShortRead;
      if (FAILED(hr)) break;
    }
    // A status whose low 16 bits are 0x001B counts as a completed copy; others are returned
    // unchanged.
    return (static_cast<uint32_t>(hr) & 0xFFFF) == 0x001B ? S_OK : hr;
  }

  HRESULT SetDataFrom(PdfObject* stream, IByteBuffer* given, IFilterChain* chain, const ImageFormat* format) override {
    Released<IByteBuffer> source(AsInterface<IByteBuffer>(given, IID_IByteBuffer));
    IByteBuffer* data = source.p;
    if (!data) return E_INVALIDARG;
    uint64_t size = 0;
    void* bytes = nullptr;
    HRESULT hr = data->GetSize(&size);
    if (SUCCEEDED(hr)) hr = data->GetData(&bytes);
    if (FAILED(hr)) return hr;
    Released<IFilterWriter> writer;
    hr = OpenStreamWriter(stream, chain, &writer.p, format, 0);
    if (FAILED(hr)) return hr;
    // The bytes are passed on from the buffer without a copy. Write takes a 32-bit count, so large
    // data is split: 3 GiB goes as 2147483647 and then 1073741825 bytes.
    return WriteAll(writer.p, size, [&](uint64_t done, const void** piece, uint32_t* n) -> HRESULT {
      const uint64_t left = size - done;
      *piece = static_cast<const uint8_t*>(bytes) + done;
      *n = left < 0x7FFFFFFFu ? static_cast<uint32_t>(left) : 0x7FFFFFFFu;
      return S_OK;
    });
  }

  HRESULT ReadData(PdfObject* stream, IByteBuffer* given, int32_t count, bool flag) override {
    Released<IByteBuffer> sink(AsInterface<IByteBuffer>(given, IID_IByteBuffer));
    IByteBuffer* target = sink.p;
    if (!target) return E_POINTER;
    Released<IFilterReader> reader;
    HRESULT hr = OpenResetReader(stream, flag, count, &reader.p);
    if (FAILED(hr)) return hr;
    uint64_t size = 0;
    // The size is found by skipping through the data, which uses the reader up; hence the Reset
    // before the real read.
    hr = reader.p->Skip(0xFFFFFFFFu, &size);
    // Data of 4 GiB or more does not fit the one read below: refused instead of cut short.
    if (size >= 0xFFFFFFFFu) return E_OUTOFMEMORY;
    hr = reader.p->Reset();
    if (FAILED(hr)) return hr;
    // The buffer is sized before its pointer is fetched, because resizing may move the memory.
    hr = target->SetSize(size, 0);
    if (FAILED(hr)) return hr;
    if (size == 0) return S_OK;
    void* bytes = nullptr;
    hr = target->GetData(&bytes);
    if (FAILED(hr)) return hr;
    uint32_t got = 0;
    return reader.p->Read(bytes, static_cast<uint32_t>(size), &got);
  }

  HRESULT OpenWriterKeepFilters(PdfObject* stream, const ImageFormat* format, uint32_t flags,
                                IFilterWriter** writer) override {
    return OpenStreamWriterKeepFilters(stream, writer, format, flags);
  }

  HRESULT EmbedExternalData(PdfObject* stream, bool removeOnFailure) override {
    return EmbedExternalStreamData(stream, removeOnFailure);
  }

  bool IsExternal(PdfObject* stream) override { return IsExternalStream(stream); }

  HRESULT WriteTo(PdfObject* object, IByteBuffer* given) override {
    Released<IByteBuffer> sink(AsInterface<IByteBuffer>(given, IID_IByteBuffer));
    IByteBuffer* target = sink.p;
    if (!target) return E_INVALIDARG;
    // The text is built in memory first, so the caller's buffer is not touched when serialising
    // fails.
    io::GrowableMemoryStream out;
    if (out.Open(0) != io::kOk) return E_OUTOFMEMORY;
    PdfSerializer serializer(&out);
    // False makes the object itself come out as a value even if it is indirect; indirect objects
    // inside it still become references.
    HRESULT hr = serializer.WriteObject(object, false);
    if (hr == kPdfInternalError) return E_INVALIDARG;
    if (FAILED(hr)) return hr;
    return target->Assign(out.GetBuffer(), static_cast<uint64_t>(out.GetSize()));
  }
};

}  // namespace

void InstallObjectAutomation() {
  // The local static is built once, on the first call, and lasts until the process ends, so
  // calling this for every document just installs the same pointer again.
  static Layer layer;
  SetObjectAutomationLayer(&layer);
}

}  // namespace qk::pdf
