// Objects carried over from other documents: each foreign indirect object gets one counterpart here,
// made on first use and remembered, and the counterparts' values are imported from a work queue, so
// that chains and cycles of references need no recursion.
#include <cstring>

#include "io/MappedMemoryStream.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/document/StoreRecordStream.h"
#include "pdf/filters/StreamObjects.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {

// Foreign object -> counterpart, open addressing on the foreign object's address. The map holds a
// reference to both, so an address stays the same object's for the map's life.
struct PdfDocument::ImportMap {
  struct Pair {
    PdfObject* foreign;
    PdfObject* counterpart;
  };
  Pair* slots = nullptr;
  uint32_t capacity = 0;
  uint32_t count = 0;
  // Counterparts whose values are still to be imported, in the order they were made.
  QKArray<Pair> pending;
  uint32_t nextPending = 0;

  ~ImportMap() {
    for (uint32_t i = 0; i < capacity; ++i) {
      if (!slots[i].foreign) continue;
      slots[i].foreign->Release();
      slots[i].counterpart->Release();
    }
    qk_free(slots);
  }

  static uint32_t Hash(const PdfObject* o) {
    uint64_t x = reinterpret_cast<uintptr_t>(o) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(x >> 32);
  }

  PdfObject* Find(const PdfObject* foreign) const {
    if (capacity == 0) return nullptr;
    for (uint32_t h = Hash(foreign) & (capacity - 1); slots[h].foreign; h = (h + 1) & (capacity - 1))
      if (slots[h].foreign == foreign) return slots[h].counterpart;
    return nullptr;
  }

  // Takes a reference to both; false when memory runs out (nothing kept).
  bool Add(PdfObject* foreign, PdfObject* counterpart) {
    if (!pending.Add(Pair{foreign, counterpart})) return false;
    if (count + 1 > capacity / 2) {
      const uint32_t grown = capacity ? capacity * 2 : 64;
      auto* fresh = static_cast<Pair*>(qk_malloc(int64_t(grown) * int64_t(sizeof(Pair))));
      if (!fresh || grown < capacity) {
        qk_free(fresh);
        --pending.count;
        return false;
      }
      std::memset(static_cast<void*>(fresh), 0, sizeof(Pair) * grown);
      for (uint32_t i = 0; i < capacity; ++i) {
        if (!slots[i].foreign) continue;
        uint32_t h = Hash(slots[i].foreign) & (grown - 1);
        while (fresh[h].foreign) h = (h + 1) & (grown - 1);
        fresh[h] = slots[i];
      }
      qk_free(slots);
      slots = fresh;
      capacity = grown;
    }
    uint32_t h = Hash(foreign) & (capacity - 1);
    while (slots[h].foreign) h = (h + 1) & (capacity - 1);
    foreign->AddRef();
    counterpart->AddRef();
    slots[h] = Pair{foreign, counterpart};
    ++count;
    return true;
  }

  // Forgets the pairs whose counterpart no longer belongs to document (a save that continued on its
  // output dropped it), so that the foreign object gets a fresh counterpart when imported again.
  void DropVanished(const PdfObjectDocument* document) {
    auto vanished = [document](const Pair& p) {
      return !p.counterpart->Holder() || p.counterpart->Document() != document;
    };
    uint32_t kept = 0;
    for (uint32_t i = 0; i < pending.count; ++i) {
      if (vanished(pending.items[i])) {
        if (i < nextPending) --nextPending;
        continue;
      }
      pending.items[kept++] = pending.items[i];
    }
    pending.count = kept;
    for (uint32_t i = 0; i < capacity;) {
      if (slots[i].foreign && vanished(slots[i])) {
        Remove(i);  // a later pair may have moved into slot i: look at it again
        continue;
      }
      ++i;
    }
  }

  // Removal without tombstones: the pairs after the hole that would no longer be found move back into it.
  void Remove(uint32_t hole) {
    slots[hole].foreign->Release();
    slots[hole].counterpart->Release();
    --count;
    const uint32_t mask = capacity - 1;
    for (uint32_t j = hole;;) {
      slots[hole] = Pair{nullptr, nullptr};
      uint32_t home = 0;
      do {
        j = (j + 1) & mask;
        if (!slots[j].foreign) return;
        home = Hash(slots[j].foreign) & mask;
      } while (hole <= j ? (hole < home && home <= j) : (hole < home || home <= j));
      slots[hole] = slots[j];
      hole = j;
    }
  }
};

void PdfDocument::DropVanishedImports() {
  if (import_) import_->DropVanished(this);
}

void PdfDocument::ReleaseImportMap() {
  if (!import_) return;
  import_->~ImportMap();
  qk_free(import_);
  import_ = nullptr;
}

bool PdfDocument::IsImportSource(PdfObjectDocument* source) { return source && source == importSource_; }

HRESULT PdfDocument::MapForeignObject(PdfObject* object, PdfObject** counterpart) {
  *counterpart = nullptr;
  if (!object || object->IsDirect() || object->RawType() == kPdfReference) return kPdfInvalidArgument;
  if (object->Document() == this) {
    object->AddRef();
    *counterpart = object;
    return S_OK;
  }
  if (!import_) {
    void* block = qk_malloc(int64_t(sizeof(ImportMap)));
    if (!block) return kPdfInsufficientMemory;
    import_ = new (block) ImportMap();
  }
  if (PdfObject* known = import_->Find(object)) {
    known->AddRef();
    *counterpart = known;
    return S_OK;
  }
  // The value comes later, from the queue: importing it here would recurse along chains of references.
  PdfObject* made = CreateIndirectObject(kPdfNull);
  if (!made) return kPdfInsufficientMemory;
  if (!import_->Add(object, made)) {
    // The number stays taken by a null object: the document tolerates unused numbers.
    made->Release();
    return kPdfInsufficientMemory;
  }
  *counterpart = made;
  return S_OK;
}

HRESULT PdfDocument::ImportObject(PdfObject* foreign, PdfObject** counterpart) {
  if (!counterpart) return E_POINTER;
  *counterpart = nullptr;
  if (!foreign || foreign->IsDirect()) return kPdfInvalidArgument;
  PdfObjectDocument* previousSource = importSource_;
  importSource_ = foreign->Document();
  PdfObjectPtr result;
  PdfObject* made = nullptr;
  HRESULT hr = MapForeignObject(foreign, &made);
  result.Reset(made);
  // Every counterpart made on the way, this one's first, gets its value; their values map further
  // objects, which join the queue.
  while (SUCCEEDED(hr) && import_ && import_->nextPending < import_->pending.count) {
    const ImportMap::Pair next = import_->pending.items[import_->nextPending++];
    hr = ImportObjectValue(next.counterpart, next.foreign);
  }
  if (import_ && import_->nextPending == import_->pending.count) {
    import_->pending.count = 0;
    import_->nextPending = 0;
  }
  importSource_ = previousSource;
  if (FAILED(hr)) return hr;
  *counterpart = result.Detach();
  return S_OK;
}

namespace {

// Makes target (an indirect object) a stream with dictionary and data (taken over). A stream's body is
// refilled in place, so nothing can fail; any other target gets a new body and, when that cannot be had,
// is left a null object.
HRESULT GiveStreamValue(PdfObject* target, PdfObject* dictionary, io::IoStream* data, int64_t length) {
  if (StreamBody* body = StreamBodyOf(target)) {
    ClearStreamData(body);
    dictionary->AddRef();
    body->dictionary = dictionary;
    body->store = data;
    body->offset = 0;
    body->length = length;
    if (dictionary->IsDirect()) dictionary->AttachToHolder(target->Holder());
  } else {
    target->SetType(kPdfNull, nullptr);
    if (!SetStreamData(target, dictionary, 0, length, data)) {
      target->SetType(kPdfNull, nullptr);
      return kPdfInsufficientMemory;
    }
  }
  target->MarkLoaded();
  target->MarkModified();
  return S_OK;
}

bool IsCryptName(PdfObject* o) { return NameAtomOr(o, 0) == PdfAtoms::Crypt; }

// The copy's filter entries for data that are already decrypted: a Crypt filter no longer applies.
HRESULT DropCryptFilter(PdfDocument* document, PdfObject* sourceDictionary, PdfObject* copy) {
  PdfObject* filter = nullptr;
  PdfObject* params = nullptr;
  GetFilterEntries(sourceDictionary, &filter, &params, 0);
  PdfObject* names = filter ? filter->AsArray() : nullptr;
  if (filter && filter->AsName() && !IsCryptName(filter)) return S_OK;
  if (names && names->ArrayCount() >= 2 && IsCryptName(names->ItemAt(0))) {
    PdfObjectPtr filters(CloneObject(names, true));
    if (!filters) return kPdfInsufficientMemory;
    HRESULT hr = ImportReferences(filters.Get(), document);
    if (FAILED(hr)) return hr;
    filters->RemoveItemAt(0);
    // The parameters may be missing, a dictionary (which belongs to the Crypt step alone) or an array
    // of any length: only the Crypt step's item goes.
    PdfObjectPtr parms;
    if (PdfObject* a = params ? params->AsArray() : nullptr) {
      parms.Reset(CloneObject(a, true));
      if (!parms) return kPdfInsufficientMemory;
      hr = ImportReferences(parms.Get(), document);
      if (FAILED(hr)) return hr;
      if (parms->ArrayCount() > 0) parms->RemoveItemAt(0);
    }
    NormalizeStreamFilterEntries(copy);
    if (!copy->SetEntry(filters.Get(), PdfAtoms::Filter)) return kPdfInsufficientMemory;
    if (parms && parms->ArrayCount() > 0 && !copy->SetEntry(parms.Get(), PdfAtoms::DecodeParms))
      return kPdfInsufficientMemory;
    return S_OK;
  }
  if (names && !(names->ArrayCount() == 0 || (names->ArrayCount() == 1 && IsCryptName(names->ItemAt(0)))))
    return S_OK;
  NormalizeStreamFilterEntries(copy);
  return S_OK;
}

}  // namespace

HRESULT PdfDocument::ImportObjectValue(PdfObject* target, PdfObject* source) {
  if (!target || !source || target->IsDirect() || target->Document() != this) return kPdfInvalidArgument;
  if (!source->Loaded() || source->RawType() == kPdfNoValue || source->RawType() == kPdfReference)
    return kPdfInternalError;
  switch (source->RawType()) {
    case kPdfDictionary:
    case kPdfArray: {
      HRESULT hr = target->CopyValueFrom(source);
      return FAILED(hr) ? hr : ImportReferences(target, this);
    }
    case kPdfStream: {
      PdfObject* sourceDictionary = source->StreamDictionary();
      if (!sourceDictionary) return kPdfInternalError;
      io::IoStream* data = nullptr;
      int64_t length = 0;
      HRESULT hr = CopyStoredBytes(source, &data, &length);
      if (FAILED(hr)) return hr;
      PdfObjectPtr copy(CloneObject(sourceDictionary, true));
      if (!copy) hr = kPdfInsufficientMemory;
      if (SUCCEEDED(hr)) hr = ImportReferences(copy.Get(), this);
      if (SUCCEEDED(hr)) hr = DropCryptFilter(this, sourceDictionary, copy.Get());
      if (SUCCEEDED(hr)) hr = GiveStreamValue(target, copy.Get(), data, length);
      if (FAILED(hr)) delete data;  // the chain goes with its reader
      return hr;
    }
    default:
      return target->CopyValueFrom(source);
  }
}

HRESULT PdfDocument::OpenDecryptedStreamReader(PdfObject* stream, IFilterReader** reader) {
  return OpenRewoundStreamReader(stream, reader, 0, kDecryptedBytes);
}

HRESULT PdfDocument::ImportStreamData(PdfObject* target, PdfObject* source) {
  PdfObject* dictionary = source ? source->StreamDictionary() : nullptr;
  if (!dictionary || !target || target->IsDirect() || target->Document() != this) return kPdfInternalError;
  PdfObjectPtr copy(CloneObject(dictionary, true));
  if (!copy) return kPdfInsufficientMemory;
  io::IoStream* data = nullptr;
  int64_t length = 0;
  HRESULT hr = CopyStoredBytes(source, &data, &length);
  if (SUCCEEDED(hr)) hr = GiveStreamValue(target, copy.Get(), data, length);
  if (FAILED(hr)) delete data;
  return hr;
}

HRESULT PdfDocument::CopyStoredBytes(PdfObject* source, io::IoStream** data, int64_t* length) {
  *data = nullptr;
  *length = 0;
  // A stream of its own rather than the document's scratch stream: the source is read without our
  // critical section (its readers take their own document's, and holding both would order the two
  // documents' locks), and an import holds no access lock that would keep a save off a shared one.
  io::MappedMemoryStream scratch;
  if (io::Status s = scratch.Open(GetTempFolder(), u"s5d", kScratchLimit); io::Failed(s))
    return s == io::kOutOfMemory ? kPdfOutOfMemory : s;
  HRESULT hr = ReadStreamDataTo(source, &scratch, kDecryptedBytes, kStreamReading, nullptr);
  const int64_t size = scratch.GetSize();
  int64_t record = -1;
  if (SUCCEEDED(hr) && size > 0) hr = StoreBytes(&scratch, size, &record);
  if (FAILED(hr)) return hr;
  if (size == 0) {
    *data = CloneEmptyDataStream();
    return *data ? S_OK : kPdfInsufficientMemory;
  }
  // The chain is its readers' from now on: the bytes are plain, offset 0 (a negative offset would mark
  // bytes encrypted as the file's).
  *data = StoreRecordStream::Open(store_, record, true);
  if (!*data) {
    FreeRecord(record);
    return kPdfInsufficientMemory;
  }
  *length = size;
  return S_OK;
}

}  // namespace qk::pdf
