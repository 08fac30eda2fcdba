/*
 * Manages the data of indirect stream objects and builds the reader and writer stacks over it. The
 * shared state is the StreamBody an object carries: a dictionary, an optional store of its own, an
 * offset and a length. For reading, the store and the sign of the offset select the byte source,
 * then a decryptor and one decoder per filter are stacked on top. For writing, encoders are
 * stacked over a raw writer in memory, with a cloned dictionary that describes them, so the stream
 * keeps its old data until that writer is closed. Both directions take their filters from the same
 * lookup and pairing of Filter and DecodeParms. A reader has to be Reset before its first Read,
 * which OpenRewoundStreamReader does.
 */
#include "pdf/filters/StreamObjects.h"

#include <cmath>

#include "io/MemoryStreams.h"
#include "pdf/filters/FilterChain.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamDataIo.h"
#include "pdf/objects/PdfLibraryNames.h"

namespace qk::pdf {
namespace {

// Decoders stacked on one stream at most: each holds buffers and a codec state, and reading recurses
// through the chain, so a file cannot make the chain as long as it likes.
constexpr uint32_t kMaxDecodeStages = 256;

// The address of this function also serves as a type tag: StreamBodyOf accepts only bodies whose
// destroy points here, so a body made any other way must not use it.
void DestroyBody(StreamData* data) {
  auto* body = static_cast<StreamBody*>(data);
  ClearStreamData(body);
  qk_free(body);
}

StreamBody* NewBody() {
  // The memory comes from qk_malloc and no constructor runs, so each field has to be set by hand
  // below; a field added to StreamBody needs a line here too.
  auto* body = static_cast<StreamBody*>(qk_malloc(sizeof(StreamBody)));
  if (!body) return nullptr;
  body->dictionary = nullptr;
  body->destroy = DestroyBody;
  body->store = nullptr;
  body->offset = 0;
  body->length = 0;
  return body;
}

XrefEntry* EntryOf(PdfObject* object) {
  ObjectHolder* holder = object->Holder();
  return holder ? holder->entry : nullptr;
}

// The stream layer's view of the indirect object's document, or null.
PdfStreamDocument* StreamDocumentOf(PdfObject* object) {
  if (!object->IsIndirectObject()) return nullptr;
  XrefEntry* entry = EntryOf(object);
  if (!entry || !entry->document) return nullptr;
  return entry->document->GetStreamDocument();
}

// Owns one reference to an interface.
template <class I>
class Held {
 public:
  Held() = default;
  explicit Held(I* p) : p_(p) {}
  ~Held() { Reset(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Takes over the reference of p without adding one. The old pointer is released first, so
  // passing the pointer already held would leave a reference that was just given up.
  void Reset(I* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }
  I* Detach() {
    I* p = p_;
    p_ = nullptr;
    return p;
  }
  // For out parameters that return a reference. The callee overwrites the pointer without
  // releasing it, so this is only for a Held that is still empty.
  I** Out() { return &p_; }
  I* Get() const { return p_; }
  I* operator->() const { return p_; }

 private:
  I* p_ = nullptr;
};

PdfAtom AtomOfNameObject(PdfObject* name, bool registerName) {
  return PdfLibrary::Instance().AtomOfName(name->NameValue(), registerName);
}

// F has two meanings in a stream dictionary: a string or dictionary names an external file, while
// a name or array is the short form of Filter. A null value counts as neither.
bool IsFileSpecification(PdfObject* value) {
  const int32_t type = value ? value->Type() : kPdfNoValue;
  return type == kPdfString || type == kPdfDictionary;
}

// A new writer stack: the raw writer over an empty growable memory stream, writing into stream with
// dictionary.
HRESULT NewRawWriter(PdfObject* stream, PdfObject* dictionary, IFilterWriter** out) {
  *out = nullptr;
  StreamDataWriter* raw = com::QKCreate<StreamDataWriter>();
  if (!raw) return kFilterOutOfMemory;
  auto* memory = new io::GrowableMemoryStream;
  HRESULT hr = memory ? memory->Open(0, -2) : kFilterOutOfMemory;
  if (FAILED(hr)) {
    // Until Attach is called the memory stream still belongs to this function; after a failed
    // allocation the pointer is null and the delete does nothing.
    delete memory;
    raw->Release();
    return hr == io::kOutOfMemory ? kFilterOutOfMemory : hr;
  }
  // Attach takes the memory stream over, so from here on releasing raw is the whole cleanup.
  hr = raw->Attach(stream, dictionary, memory, 0);
  if (FAILED(hr)) {
    raw->Release();
    return hr;
  }
  *out = raw;
  return S_OK;
}

// A copy of the stream's dictionary (or a new one) without Filter and DecodeParms.
PdfObject* NewStreamDictionary(StreamBody* body) {
  // The writer works on a clone, so filter entries can be removed and rewritten while readers of
  // the stream still see the old dictionary with the old bytes.
  PdfObject* dictionary = body->dictionary ? CloneObject(body->dictionary, false) : PdfObject::NewDictionary();
  if (!dictionary) return nullptr;
  if (dictionary->Type() != kPdfDictionary) {
    dictionary->Release();
    return nullptr;
  }
  // The writer names its own filters; abbreviations left behind would stand in for them once Filter is
  // gone (or win over them), so the data would read back through filters they were not written with.
  NormalizeStreamFilterEntries(dictionary);
  return dictionary;
}

// Encode parameters that no longer fit the data a re-encoding writes.
void FitParamsToEncoder(PdfAtom filter, PdfObject* params, const ImageFormat& format, uint32_t flags) {
  // The parameters are the caller's private copy, so keys can be dropped here without touching the
  // stream's present dictionary.
  switch (filter) {
    case PdfAtoms::BrotliDecode:
    case PdfAtoms::Fl:
    case PdfAtoms::FlateDecode:
    case PdfAtoms::LZW:
    case PdfAtoms::LZWDecode:
      // Without a Predictor the encoder writes the bytes as they come; the other three keys only
      // describe the rows a predictor works on, so they go with it.
      for (PdfAtom key : {PdfAtoms::Predictor, PdfAtoms::Columns, PdfAtoms::Colors, PdfAtoms::BitsPerComponent})
        params->RemoveKey(key);
      break;
    case PdfAtoms::CCF:
    case PdfAtoms::CCITTFaxDecode:
      // The row width has to be that of the image now being written, not of the old one; Rows goes
      // because it counted the old image's lines.
      params->SetIntegerEntry(PdfAtoms::Columns, static_cast<int32_t>(format.width));
      params->RemoveKey(PdfAtoms::Rows);
      break;
    case PdfAtoms::JBIG2Decode:
      // The globals hold segments that the old encoded data referred to; newly encoded data have
      // no use for them.
      params->RemoveKey(PdfAtoms::JBIG2Globals);
      break;
    case PdfAtoms::JPXDecode:
      if (flags & kReencodeDctAsFlate) params->SetEntryTake(PdfAtoms::EncodeLosslessly, PdfObject::NewBool(1));
      break;
    default:
      break;
  }
}

// The writers' own copy of the caller's image description (all zero without one), dictionary unset.
ImageFormat CopyOfFormat(const ImageFormat* format) {
  ImageFormat copy;
  if (format) {
    copy.kind = format->kind;
    copy.width = format->width;
    copy.height = format->height;
    copy.channels = format->channels;
  }
  return copy;
}

}  // namespace

StreamBody* StreamBodyOf(PdfObject* object) {
  if (!object || !object->AsStream()) return nullptr;
  StreamData* data = object->Stream();
  // Bodies of other makers carry no store, offset or length.
  return data->destroy == DestroyBody ? static_cast<StreamBody*>(data) : nullptr;
}

// ---------------------------------------------------------------------------------- lifecycle

bool InitNewStreamData(StreamBody* body, PdfStreamDocument* document, ObjectHolder* holder) {
  // Both replacements are made before the body is touched, so when either is unavailable, a null
  // document included, the body keeps its old contents and the result is false.
  io::IoStream* empty = document ? document->CloneEmptyDataStream() : nullptr;
  PdfObject* dictionary = PdfObject::NewDictionary();
  if (!empty || !dictionary) {
    delete empty;
    if (dictionary) dictionary->Release();
    return false;
  }
  ClearStreamData(body);
  body->dictionary = dictionary;
  body->store = empty;
  // The dictionary is a direct object inside the stream, so it is tied to the holder of the
  // stream's indirect object.
  dictionary->AttachToHolder(holder);
  return true;
}

bool MakeStream(PdfObject* object, PdfObjectDocument* document) {
  if (!object || !object->IsIndirectObject() || !document) return false;
  StreamBody* body = NewBody();
  if (!body) return false;
  if (!InitNewStreamData(body, document->GetStreamDocument(), object->Holder())) {
    // A plain free is enough: after a failed InitNewStreamData the body is still as NewBody left
    // it, with no dictionary or store to release.
    qk_free(body);
    return false;
  }
  object->AdoptStreamBody(body);
  return true;
}

bool SetStreamData(PdfObject* object, PdfObject* dictionary, int64_t offset, int64_t length, io::IoStream* store) {
  if (!object || !object->IsIndirectObject()) return false;
  StreamBody* body = NewBody();
  if (!body) {
    object->AdoptStreamBody(nullptr);
    return false;
  }
  // The reference is taken before the new body is adopted, since the dictionary may be the one the
  // object's present body holds, perhaps with its last reference.
  if (dictionary) dictionary->AddRef();
  body->dictionary = dictionary;
  body->store = store;
  body->offset = offset;
  body->length = length;
  object->AdoptStreamBody(body);
  // Only a direct dictionary belongs to this object; an indirect one has a holder of its own. This
  // follows the adoption, because cleaning up an old body detaches its dictionary, which may be
  // this same one.
  if (dictionary && dictionary->IsDirect()) dictionary->AttachToHolder(object->Holder());
  return true;
}

void ClearStreamData(StreamBody* body) {
  if (PdfObject* dictionary = body->dictionary) {
    // The field is cleared before the release, so that nothing reached from the release finds a
    // dictionary that is going away. The body is left empty and can be filled again, as
    // InitNewStreamData does.
    body->dictionary = nullptr;
    PdfObject::DetachAndRelease(dictionary);
  }
  delete body->store;
  body->store = nullptr;
  body->offset = 0;
  body->length = 0;
}

// ---------------------------------------------------------------------------------- filter entries

void NormalizeStreamFilterEntries(PdfObject* dictionary) {
  if (!dictionary || !dictionary->AsDictionary()) return;
  dictionary = dictionary->AsDictionary();
  dictionary->RemoveKey(PdfAtoms::Filter);
  dictionary->RemoveKey(PdfAtoms::DecodeParms);
  // An F that is a file specification stays, because removing it would cut the stream off from its
  // external file. Any other F is an abbreviated filter and goes together with its DP.
  if (PdfObject* f = dictionary->FindEntry(PdfAtoms::F); f && !IsFileSpecification(f)) {
    dictionary->RemoveKey(PdfAtoms::F);
    dictionary->RemoveKey(PdfAtoms::DP);
  }
}

// The results are borrowed from the dictionary, without references of their own, so they last only
// while it keeps the entries. Filter and DecodeParms are chosen independently: a dictionary with
// Filter and DP but no DecodeParms yields Filter paired with DP.
void GetFilterEntries(PdfObject* dictionary, PdfObject** filter, PdfObject** decodeParms, uint32_t flags) {
  *filter = nullptr;
  *decodeParms = nullptr;
  if (!dictionary || !(dictionary = dictionary->AsDictionary())) return;
  PdfObject* f = dictionary->FindEntry(PdfAtoms::F);
  // An F of another type is an external file's specification, not a filter.
  if (f && f->Type() != kPdfName && f->Type() != kPdfArray) f = nullptr;
  PdfObject* dp = dictionary->FindEntry(PdfAtoms::DP);
  *filter = dictionary->FindEntry(PdfAtoms::Filter);
  *decodeParms = dictionary->FindEntry(PdfAtoms::DecodeParms);
  const bool abbreviationsWin = (flags & kInlineAbbreviationsWin) != 0;
  if (f && (abbreviationsWin || !*filter)) *filter = f;
  if (dp && (abbreviationsWin || !*decodeParms)) *decodeParms = dp;
}

bool IsExternalStream(PdfObject* stream) {
  PdfObject* dictionary = stream ? stream->StreamDictionary() : nullptr;
  return dictionary && dictionary->AsDictionary() && IsFileSpecification(dictionary->FindEntry(PdfAtoms::F));
}

// Describes the filters without copying them. A startIndex of -2 marks a single name and -1 an
// array, and Step tells the two apart by it. The pairing borrows the objects it is given.
void PairFilterEntries(FilterPairing* pairing, PdfObject* filter, PdfObject* decodeParms) {
  *pairing = FilterPairing{};
  if (!filter) return;
  const int32_t type = filter->Type();
  if (type == kPdfName) {
    pairing->name = filter;
    pairing->params = decodeParms;
    pairing->startIndex = -2;
  } else if (type == kPdfArray && filter->ArrayData()) {
    pairing->names = filter;
    pairing->startIndex = -1;
    pairing->count = filter->ArrayCount();
    // A mismatch is recorded in status, but pairing goes on by index. With three filters and an
    // array of two parameters, status is kInvalidDecodeParms, steps 0 and 1 get their parameters
    // and step 2 gets null.
    const bool parmsArray = decodeParms && decodeParms->Type() == kPdfArray && decodeParms->ArrayData();
    if (parmsArray) pairing->paramsArray = decodeParms;
    if (decodeParms && decodeParms->Type() != kPdfNull &&
        (!parmsArray || decodeParms->ArrayCount() != pairing->count))
      pairing->status = kInvalidDecodeParms;
  } else {
    pairing->status = type == kPdfArray ? kPdfInternalError : kInvalidStreamFilter;
  }
}

bool FilterPairing::Step(uint32_t i, PdfObject** filterName, PdfObject** stepParams) const {
  *filterName = nullptr;
  *stepParams = nullptr;
  if (startIndex == -2) {
    if (i != 0) return false;
    *filterName = name;
    *stepParams = params;
    return true;
  }
  if (!names || i >= count) return false;
  PdfObject* item = names->ItemAt(i);
  // False here means only that this position has no usable filter. The chain builders go on with
  // the next index, so one odd item does not end the walk.
  if (!item || item->Type() != kPdfName) return false;
  *filterName = item;
  if (paramsArray && i < paramsArray->ArrayCount()) *stepParams = paramsArray->ItemAt(i);
  return true;
}

// ---------------------------------------------------------------------------------- reading

HRESULT BuildDecodeChain(IFilterReader** out, IFilterReader* source, IUnknown* document, PdfObject* filter,
                         PdfObject* decodeParms, uint32_t flags, int32_t count) {
  *out = nullptr;
  // Stacks decoders in array order, the first filter nearest to the source, since it undoes the
  // encoding applied last. On failure the Held objects release what was built and out stays null.
  FilterPairing pairing;
  PairFilterEntries(&pairing, filter, decodeParms);
  source->AddRef();
  Held<IFilterReader> current(source);
  // A count of 0 returns the source itself, and a negative count never reaches 0, so all filters
  // are used. The wider type lets even the lowest int32_t be decremented without overflow.
  int64_t left = count;
  uint32_t stages = 0;
  for (uint32_t i = 0; left != 0 && i < pairing.Steps(); ++i) {
    PdfObject* name;
    PdfObject* params;
    if (!pairing.Step(i, &name, &params)) continue;
    const PdfAtom atom = AtomOfNameObject(name, false);
    // Crypt does not use up the count, as decryption is a stage below this chain. With filters
    // Crypt, A, B, C and a count of 2, the result is B over A over the source.
    if (atom == PdfAtoms::Crypt) continue;
    if (++stages > kMaxDecodeStages) return kInvalidStreamFilter;
    --left;
    Held<IFilterReader> decoder;
    HRESULT hr = FilterFactories::Instance().CreateDecoder(atom, decoder.Out());
    if (FAILED(hr)) return hr;
    hr = decoder->Init(current.Get(), params, document, flags);
    if (FAILED(hr)) return hr;
    // This drops the reference to the stage below, so it relies on the decoder having taken its
    // own during Init.
    current.Reset(decoder.Detach());
  }
  *out = current.Detach();
  return S_OK;
}

namespace {

// A side of 1 to 2^32 - 1 as an image dictionary gives it, or 0 for none. A real is the number it is
// (2480.0 is 2480); a fraction is rounded up, since readers take it either truncated or rounded and the
// size only bounds what the image may read.
uint32_t DeclaredSide(PdfObject* o) {
  if (!o) return 0;
  if (o->Type() == kPdfInteger || o->Type() == kPdfInt64) {
    const int64_t v = o->Int64Value();
    return v > 0 && v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;
  }
  if (o->Type() != kPdfReal) return 0;
  // A Width of 2479.2 gives 2480, and 0.3 gives 1. Zero and negative values fail the lower bound
  // and count as not declared.
  const double v = std::ceil(o->RealValue());
  return v >= 1 && v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;  // NaN fails both tests
}

// Hands the image dictionary's Width and Height to the stages that can use them.
void TellDeclaredImageSize(IFilterReader* top, PdfObject* dictionary) {
  static const PdfAtom width = FindPredefinedAtom("Width", 5), height = FindPredefinedAtom("Height", 6);
  const uint32_t wv = DeclaredSide(dictionary ? dictionary->FindEntry(width) : nullptr);
  const uint32_t hv = DeclaredSide(dictionary ? dictionary->FindEntry(height) : nullptr);
  // The size is passed on only when both sides are usable; a single side tells a stage nothing
  // definite.
  if (wv == 0 || hv == 0) return;
  Held<IFilterReader> stage;
  if (top) top->AddRef();
  stage.Reset(top);
  // Walks down from the top through GetSource, telling each stage that offers the interface, and
  // ends at a stage that fails GetSource or has no source.
  while (stage.Get()) {
    void* found = nullptr;
    if (stage->QueryInterface(DeclaredImageSize::kIid, &found) == S_OK && found) {
      static_cast<DeclaredImageSize*>(found)->SetDeclaredImageSize(wv, hv);
      stage->Release();  // the reference that came with the pointer
    }
    Held<IFilterReader> below;
    if (FAILED(stage->GetSource(below.Out()))) break;
    stage.Reset(below.Detach());
  }
}

}  // namespace

// The count sets how far up the stack is built: kStoredBytes stops at the raw reader,
// kDecryptedBytes after decryption, and other values go to BuildDecodeChain as its number of
// decoders.
HRESULT OpenStreamReader(PdfObject* stream, IFilterReader** out, uint32_t flags, int32_t count) {
  if (!out) return E_POINTER;
  *out = nullptr;
  StreamBody* body = StreamBodyOf(stream);
  PdfStreamDocument* document = body ? StreamDocumentOf(stream) : nullptr;
  if (!document) return kPdfInternalError;
  XrefEntry* entry = EntryOf(stream);
  // Declared ahead of the readers below, so on an early return they are released while the
  // critical section is still held.
  CriticalScope hold(document);
  PdfObject* filter;
  PdfObject* decodeParms;
  GetFilterEntries(body->dictionary, &filter, &decodeParms, flags);

  // Withheld data become a length of 0 at the raw reader, so whichever source is chosen, the
  // stream reads as empty instead of failing.
  const int64_t length = document->WithholdsData(entry) ? 0 : body->length;
  io::IoStream* source = nullptr;
  bool decrypt = false;
  Held<IFilterReader> current;
  if (body->store) {
    io::Status status = io::kOk;
    // Each reader gets a clone with a cursor of its own, so readers open on the same stream do not
    // move each other's position.
    source = body->store->Clone(&status);
    if (!source) return status == io::kOutOfMemory ? kFilterOutOfMemory : status;
    // A store at a negative offset holds the bytes as the document's file would (its temporary block
    // store): encrypted like them.
    decrypt = body->offset < 0;
  } else if (body->offset < 0 || !document->StoredInFile(entry)) {
    // A chain of the temporary block store: at minus the offset the document's own copy of plain bytes;
    // at the offset, the bytes of a section made in memory, encrypted as the file's would be.
    decrypt = body->offset >= 0;
    io::IoStream* view = nullptr;
    const HRESULT hr = document->OpenStoreView(body->offset < 0 ? -body->offset : body->offset, &view);
    if (FAILED(hr)) return hr;
    TempStoreDataReader* raw = com::QKCreate<TempStoreDataReader>();
    if (!raw) {
      delete view;
      return kFilterOutOfMemory;
    }
    raw->Attach(document, view, length);
    current.Reset(raw);
  } else {
    // Bytes in the document's own file: source stays null, which tells StoredDataReader to read
    // that file.
    decrypt = true;
  }
  if (!current.Get()) {
    StoredDataReader* raw = com::QKCreate<StoredDataReader>();
    if (!raw) {
      delete source;
      return kFilterOutOfMemory;
    }
    // Only the magnitude of the offset is a position. Offset 500 without a store reads the file
    // from 500; offset -500 with a store reads the clone from 500, and its bytes still go through
    // the decryptor.
    raw->Attach(document, source, body->offset < 0 ? -body->offset : body->offset, length);
    current.Reset(raw);
  }
  if (count == kStoredBytes) {
    *out = current.Detach();
    return S_OK;
  }
  if (decrypt) {
    Held<IStreamCipher> cipher;
    HRESULT hr = document->GetStreamDecryptor(entry, cipher.Out());
    if (FAILED(hr)) return hr;
    // A null cipher with success means that this object is not encrypted, and the raw reader stays
    // on top as it is.
    if (cipher.Get()) {
      Held<IFilterReader> decrypting;
      hr = DecryptingReader::Create(current.Get(), cipher.Get(), decrypting.Out());
      if (FAILED(hr)) return hr;
      current.Reset(decrypting.Detach());
    }
  }
  if (count == kDecryptedBytes) {
    *out = current.Detach();
    return S_OK;
  }
  const HRESULT hr =
      BuildDecodeChain(out, current.Get(), document->GetDocumentUnknown(), filter, decodeParms, flags, count);
  // Comes after the whole chain is built, since the stage that wants the size may lie at any
  // depth.
  if (SUCCEEDED(hr)) TellDeclaredImageSize(*out, body->dictionary);
  return hr;
}

HRESULT OpenRewoundStreamReader(PdfObject* stream, IFilterReader** out, uint32_t flags, int32_t count) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!StreamBodyOf(stream)) return kPdfInternalError;
  Held<IFilterReader> reader;
  HRESULT hr = OpenStreamReader(stream, reader.Out(), flags | kStreamReading, count);
  if (FAILED(hr)) return hr;
  hr = reader->Reset();
  // A reader that could not be reset is not handed out; Held releases it and out stays null.
  if (SUCCEEDED(hr)) *out = reader.Detach();
  return hr;
}

HRESULT ReadStreamDataTo(PdfObject* stream, io::IoStream* output, int32_t count, uint32_t flags,
                         StreamCopyProgress* progress, uint32_t step) {
  if (!output) return kFilterInvalidArgument;
  if (!StreamBodyOf(stream)) return kPdfInternalError;
  Held<IFilterReader> reader;
  HRESULT hr = OpenRewoundStreamReader(stream, reader.Out(), flags, count);
  if (FAILED(hr)) return hr;
  if (step == 0) step = kStreamCopyBuffer;
  auto* buffer = static_cast<uint8_t*>(qk_malloc(step));
  if (!buffer) return kFilterOutOfMemory;
  // Copying starts at the output's current position, and the output is cut or extended to end
  // where the copy does. Position 100 in an output of 1000 bytes with 300 bytes copied leaves a
  // size of 400.
  int64_t position = output->GetPosition();
  uint32_t running = 0;
  bool readerEnded = false;
  do {
    if (progress) {
      // Progress counts the bytes asked for, not those received, and is reported before each read:
      // with a step of 4096 the first report is 4096. A cancel therefore falls between blocks.
      running += step;
      progress->SetPosition(static_cast<double>(running));
      if (progress->IsCancelRequested()) {
        hr = kStreamCancelled;
        break;
      }
    }
    uint32_t got = 0;
    // Bytes that arrive together with a failure are still written; the loop condition ends the
    // copy afterwards.
    hr = reader->Read(buffer, step, &got);
    if (got == 0) {
      readerEnded = true;
      break;
    }
    int64_t written = 0;
    const HRESULT wrote = output->Write(buffer, got, written);
    if (FAILED(wrote) || written != got) {
      hr = FAILED(wrote) ? wrote : kStreamShortWrite;
      break;
    }
    // Advances only after a complete write, so the sizing below cuts off the part of a block that
    // a short write left behind.
    position += got;
  } while (SUCCEEDED(hr));
  qk_free(buffer);
  // The end of the reader's data is the normal end; the output's end or an operating-system failure
  // that happens to carry the same code part is not.
  const uint32_t facility = (static_cast<uint32_t>(hr) >> 16) & 0x1FF;
  if (readerEnded && (hr & 0xFFFF) == 0x1B && facility != 511) hr = S_OK;
  if (output->GetSize() != position) {
    const HRESULT sized = output->SetSize(position);
    // A failed resize matters only when the output ended up too short and nothing failed earlier;
    // an output that stays too long is accepted.
    if (SUCCEEDED(hr) && FAILED(sized) && output->GetSize() < position) hr = sized;
  }
  return hr;
}

// ---------------------------------------------------------------------------------- writing

HRESULT WriteFilterEntries(PdfObject* dictionary, IFilterWriter* outermost, uint32_t count) {
  if (!dictionary || !outermost) return E_INVALIDARG;
  PdfObjectPtr names(PdfObject::NewArray(count + 1));
  PdfObjectPtr params(PdfObject::NewArray(count + 1));
  if (!names || !params) return E_OUTOFMEMORY;
  outermost->AddRef();
  Held<IFilterWriter> stage(outermost);
  bool anyParams = false;
  // Walks from the outermost writer down to the raw one, inserting each name at the front. The
  // outermost encodes first and must be decoded last: with A writing into B and B into the raw
  // writer, Filter becomes B, A.
  for (;;) {
    uint32_t stageFlags = 0;
    HRESULT hr = stage->GetFlags(&stageFlags);
    if (FAILED(hr)) return hr;
    if (stageFlags & kFilterRawStage) break;
    PdfAtom atom = 0;
    hr = stage->GetName(0, &atom);
    if (FAILED(hr)) return hr;
    PdfNameScope name;
    if (!PdfLibrary::Instance().NameFromAtom(atom, name.name)) return kFilterOutOfMemory;
    PdfObjectPtr nameObject(PdfObject::NewName(name.name));
    if (!nameObject || !names->InsertItemAt(0, nameObject.Get())) return kFilterOutOfMemory;
    PdfObject* given = nullptr;
    if (FAILED(hr = stage->GetDecodeParms(&given))) return hr;
    PdfObjectPtr stageParams(given);
    if (stageParams && stageParams->Type() != kPdfNull && CanAdoptObject(params.Get(), stageParams.Get(), false)) {
      anyParams = true;
    } else {
      // A stage without usable parameters still gets a null entry, which keeps both arrays the
      // same length and each parameter beside its filter.
      stageParams.Reset(PdfObject::NewNull());
      if (!stageParams) return kFilterOutOfMemory;
    }
    if (!params->InsertItemAt(0, stageParams.Get())) return kFilterOutOfMemory;
    Held<IFilterWriter> sink;
    hr = stage->GetSink(sink.Out());
    if (FAILED(hr)) return hr;
    if (!sink.Get()) break;
    stage.Reset(sink.Detach());
  }
  const uint32_t filters = names->ArrayCount();
  // With no encoders the dictionary is left without Filter, its old entries having been removed
  // when it was cloned.
  if (filters == 0) return S_OK;
  // One filter is written as its name and parameters alone, taken out of the arrays.
  auto value = [filters](PdfObjectPtr& array) {
    if (filters > 1) return PdfObjectPtr(array.Detach());
    PdfObject* only = array->ItemAt(0);
    // The extra reference keeps the object alive when the array gives up its own. Removal comes
    // first so that the object is free of the array before the dictionary takes it.
    only->AddRef();
    array->RemoveItemAt(0);
    return PdfObjectPtr(only);
  };
  PdfObjectPtr filterValue = value(names);
  if (!dictionary->SetEntry(filterValue.Get(), PdfAtoms::Filter)) return kFilterOutOfMemory;
  // DecodeParms is left out when it would hold nothing but nulls.
  if (anyParams) {
    PdfObjectPtr paramsValue = value(params);
    if (!dictionary->SetEntry(paramsValue.Get(), PdfAtoms::DecodeParms)) return kFilterOutOfMemory;
  }
  return S_OK;
}

HRESULT OpenStreamWriter(PdfObject* stream, IFilterChain* chain, IFilterWriter** out, const ImageFormat* format,
                         uint32_t) {
  if (!out) return kFilterInvalidArgument;
  *out = nullptr;
  // The writers are built from the chain's entries: only a chain of this library gives them.
  if (chain && !FilterChain::ChainBehind(reinterpret_cast<IUnknown*>(chain))) return kFilterInvalidArgument;
  ImageFormat copy = CopyOfFormat(format);
  StreamBody* body = StreamBodyOf(stream);
  if (!body || !stream->IsIndirectObject() || !stream->Document()) return kPdfInternalError;
  PdfObjectPtr dictionary(NewStreamDictionary(body));
  if (!dictionary) return kFilterOutOfMemory;
  Held<IFilterWriter> current;
  HRESULT hr = NewRawWriter(stream, dictionary.Get(), current.Out());
  if (FAILED(hr)) return hr;
  uint32_t n = 0;
  if (chain && FAILED(hr = chain->GetCount(&n))) return hr;
  copy.dictionary = dictionary.Get();
  // Built from the last entry to the first, so entry 0 is outermost and sees the caller's data
  // first. For a chain A, B the data pass A, then B, then the raw writer.
  for (uint32_t i = n; i-- > 0;) {
    PdfAtom name = 0;
    PdfObjectPtr params;
    PdfObject* given = nullptr;
    if (FAILED(hr = chain->GetName(i, &name)) || FAILED(hr = chain->GetParams(i, &given))) return hr;
    params.Reset(given);
    Held<IFilterWriter> encoder;
    if (FAILED(hr = FilterFactories::Instance().CreateEncoder(name, encoder.Out()))) return hr;
    // The image description is a local copy, so an encoder has to take what it needs during Init.
    if (FAILED(hr = encoder->Init(current.Get(), params.Get(), &copy, 0))) return hr;
    current.Reset(encoder.Detach());
  }
  copy.dictionary = nullptr;
  // The entries come from the finished stack rather than from the chain, so they name the filters
  // and parameters the encoders actually report.
  if (FAILED(hr = WriteFilterEntries(dictionary.Get(), current.Get(), n))) return hr;
  *out = current.Detach();
  return S_OK;
}

HRESULT OpenStreamWriterKeepFilters(PdfObject* stream, IFilterWriter** out, const ImageFormat* format,
                                    uint32_t flags) {
  if (!out) return E_POINTER;
  *out = nullptr;
  StreamBody* body = StreamBodyOf(stream);
  if (!body || !body->dictionary || !stream->IsIndirectObject() || !stream->Document()) return kPdfInternalError;
  PdfObjectPtr dictionary(NewStreamDictionary(body));
  if (!dictionary) return E_OUTOFMEMORY;
  PdfObject* filter;
  PdfObject* decodeParms;
  GetFilterEntries(body->dictionary, &filter, &decodeParms, flags);
  FilterPairing pairing;
  PairFilterEntries(&pairing, filter, decodeParms);
  Held<IFilterWriter> current;
  HRESULT hr = NewRawWriter(stream, dictionary.Get(), current.Out());
  if (FAILED(hr)) return hr == kFilterOutOfMemory ? E_OUTOFMEMORY : hr;
  ImageFormat copy = CopyOfFormat(format);
  uint32_t stages = 0;
  // Runs forward, unlike OpenStreamWriter, because Filter is already in decoding order: its first
  // filter is applied last and sits next to the raw writer. WriteFilterEntries then yields the
  // same order again.
  for (uint32_t i = 0; i < pairing.Steps(); ++i) {
    PdfObject* name;
    PdfObject* given;
    if (!pairing.Step(i, &name, &given)) continue;
    PdfAtom atom = AtomOfNameObject(name, true);
    if (atom == PdfAtoms::Crypt) continue;
    // Tested before the count goes up, so 256 encoders pass and the next is refused, the same
    // bound as for decoding; what is written here can be opened again.
    if (stages >= kMaxDecodeStages) return kInvalidStreamFilter;
    PdfObjectPtr params(PdfObject::NewDictionary());
    if (!params) return E_OUTOFMEMORY;
    // Copied into a fresh dictionary, because the adjustments below remove and replace keys that
    // the stream's present dictionary still needs.
    if (given && given->Type() == kPdfDictionary && !params->CopyEntries(given)) return E_OUTOFMEMORY;
    const bool lzw = atom == PdfAtoms::LZW || atom == PdfAtoms::LZWDecode;
    const bool dct = atom == PdfAtoms::DCT || atom == PdfAtoms::DCTDecode;
    if (((flags & kReencodeLzwAsFlate) && lzw) || ((flags & kReencodeDctAsFlate) && dct)) {
      // Parameters of the old filter mean nothing to Flate, so they are replaced as a whole
      // instead of adjusted.
      params.Reset(PdfObject::NewDictionary());
      if (!params || !params->SetIntegerEntry(PdfAtoms::Level, 9)) return E_OUTOFMEMORY;
      atom = PdfAtoms::FlateDecode;
    }
    Held<IFilterWriter> encoder;
    if (FAILED(hr = FilterFactories::Instance().CreateEncoder(atom, encoder.Out()))) return hr;
    FitParamsToEncoder(atom, params.Get(), copy, flags);
    if (FAILED(hr = encoder->Init(current.Get(), params.Get(), &copy, 0))) return hr;
    current.Reset(encoder.Detach());
    ++stages;
  }
  if (FAILED(hr = WriteFilterEntries(dictionary.Get(), current.Get(), stages))) return hr;
  *out = current.Detach();
  return S_OK;
}

HRESULT EmbedExternalStreamData(PdfObject* stream, bool removeOnFailure) {
  // S_FALSE reports that there was nothing to do, which callers using SUCCEEDED will not tell
  // apart from S_OK.
  if (!StreamBodyOf(stream) || !IsExternalStream(stream)) return S_FALSE;
  if (!removeOnFailure) return E_NOTIMPL;
  PdfObject* dictionary = stream->StreamDictionary();
  // FFilter and FDecodeParms describe the external file's encoding and are meaningless without F.
  // Once F is gone IsExternalStream answers false, so a second call returns S_FALSE.
  for (PdfAtom key : {PdfAtoms::F, PdfAtoms::FFilter, PdfAtoms::FDecodeParms}) dictionary->RemoveKey(key);
  stream->MarkModified();
  return S_OK;
}

}  // namespace qk::pdf
