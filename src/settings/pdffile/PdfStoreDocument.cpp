/*
 * Opens, creates and saves the PDF document that holds a settings tree, and hands out the adapters
 * through which items reach its objects. Create makes and locks the document and, given a stream,
 * opens it; the caller then checks GetStatus before asking GetDataSource for the root adapter.
 * Reading goes down from that adapter, with ClaimIndirect deciding whether an indirect object may
 * be reached from a given place; writing attaches objects made by CreateValue, and Save then
 * writes the document out. Failures noted on the way are kept as flags, because the item calls in
 * between cannot carry a status.
 */
#include "settings/pdffile/PdfStoreDocument.h"

#include <cstring>
#include <new>

#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
#include "platform/ComStatus.h"
#include "qkcrt/QKMemory.h"
#include "settings/items/ItemTypes.h"

namespace qk::settings {

using pdf::PdfObject;
using pdf::PdfObjectPtr;
namespace PdfAtoms = pdf::PdfAtoms;

namespace {

constexpr HRESULT kFileCorrupt = platform::kStatusFileCorrupt;
constexpr int32_t kFileVersion = 0x10000;
constexpr int64_t kScanChunk = 65536;

// How far the "%%EOF" window may move on a mismatch at position p holding c: p + 1 + Shift(c).
int32_t Shift(uint8_t c) {
  switch (c) {
    case '%': return -2;
    case 'E': return -3;
    case 'O': return -4;
    case 'F': return -5;
    default: return 0;
  }
}

bool IsWhiteSpace(uint8_t c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

// The position just after the first "%%EOF" of the stream (read from its start), or a failure.
HRESULT FindFirstEof(io::IoStream* stream, int64_t* end) {
  static constexpr uint8_t kMarker[5] = {'%', '%', 'E', 'O', 'F'};
  // On the heap because 64 KB is a lot for a stack frame; every exit after this point leaves the
  // loop by break so that the single qk_free below runs.
  auto* buffer = static_cast<uint8_t*>(qk_malloc(kScanChunk));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  HRESULT result = kFileCorrupt;
  int64_t base = 0;    // stream offset of buffer[0]
  int64_t filled = 0;  // bytes in the buffer
  int64_t at = 0;      // window start, relative to the buffer
  for (;;) {
    // At most four bytes are left over here, so a marker split across two reads is still found
    // whole. It also ends the loop: a read that adds nothing leaves fewer than five bytes, and the
    // result stays kFileCorrupt.
    if (at + 5 > filled) {
      // Keep the unread tail and refill behind it.
      const int64_t keep = at < filled ? filled - at : 0;
      if (keep != 0) std::memmove(buffer, buffer + at, static_cast<size_t>(keep));
      base += at;
      filled = keep;
      at = 0;
      int64_t got = 0;
      const io::Status status = stream->Read(buffer + filled, kScanChunk - filled, got);
      if (io::Failed(status) && status != io::kEndOfData) {
        result = status;
        break;
      }
      filled += got;
      if (filled < 5) break;
      continue;
    }
    // Compares from the last byte backwards, since a mismatch near the end of the window allows
    // the longest step.
    int32_t p = 4;
    while (p >= 0 && buffer[at + p] == kMarker[p]) --p;
    if (p < 0) {
      *end = base + at + 5;
      result = S_OK;
      break;
    }
    const int32_t step = p + 1 + Shift(buffer[at + p]);
    at += step > 1 ? step : 1;
  }
  qk_free(buffer);
  return result;
}

// The catalog's Version as read: integers (64-bit ones by their low 32 bits), reals truncated, else 0.
int32_t ReadVersion(PdfObject* catalog) {
  PdfObject* v = catalog->FindEntry(PdfAtoms::Version);
  if (v == nullptr || !v->Loaded()) return 0;
  switch (v->RawType()) {
    case pdf::kPdfInteger:
    case pdf::kPdfInt64:
      return static_cast<int32_t>(static_cast<uint64_t>(v->Int64Value()));
    case pdf::kPdfReal: {
      const double r = v->RealValue();
      // The limits are tested first because converting an out-of-range double to an integer is
      // undefined. The second test is negated so that NaN also lands on INT32_MIN, which the
      // version check then rejects.
      if (r >= 2147483647.0) return INT32_MAX;
      if (!(r > -2147483648.0)) return INT32_MIN;
      return static_cast<int32_t>(r);
    }
    default:
      return 0;
  }
}

}  // namespace

// Being noexcept, a null return makes the new expression yield null without running the
// constructor; the null check in Create depends on that.
void* PdfStoreDocument::operator new(size_t size) noexcept { return qk_malloc(static_cast<int64_t>(size)); }
void PdfStoreDocument::operator delete(void* block) noexcept { qk_free(block); }

HRESULT PdfStoreDocument::Create(io::IoStream* stream, const uint8_t* password, uint32_t passwordLength,
                                 PdfStoreDocument** out) {
  *out = nullptr;
  auto* wrapper = new PdfStoreDocument();
  if (wrapper == nullptr) return E_OUTOFMEMORY;
  // Once the wrapper exists, failures go into status_ and not into the return value, so the caller
  // still has to Destroy the wrapper after a failed open.
  wrapper->status_ = wrapper->MakeCore();
  if (wrapper->status_ >= 0 && stream != nullptr) wrapper->status_ = wrapper->Open(stream, password, passwordLength);
  if (wrapper->status_ < 0) wrapper->DestroyCore();
  *out = wrapper;
  return S_OK;
}

PdfStoreDocument::~PdfStoreDocument() {
  // The adapters hold references to objects of the document, so they go before the document is
  // unlocked and released.
  for (PdfItemAdapter* adapter : adapters_) delete adapter;
  adapters_.Clear();
  DestroyCore();
}

void PdfStoreDocument::Destroy() { delete this; }

HRESULT PdfStoreDocument::MakeCore() {
  document_ = pdf::PdfDocument::Create();
  if (document_ == nullptr) return E_OUTOFMEMORY;
  // Held for the wrapper's life: nothing else reads or changes the document meanwhile.
  locked_ = document_->AccessLock().LockExclusive(true);
  return document_->InitNew();
}

// Runs twice after a failed Create, first there and then from the destructor, so each field is
// reset to its empty state.
void PdfStoreDocument::DestroyCore() {
  for (CachedName* entry : names_) {
    pdf::PdfName::Clear(entry->name);
    // Entries are built by placement new in a qk_malloc block, hence the explicit destructor call
    // and the separate free.
    entry->~CachedName();
    qk_free(entry);
  }
  names_.Clear();
  qk_free(claims_);
  claims_ = nullptr;
  claimCapacity_ = claimCount_ = 0;
  if (document_ != nullptr) {
    // The lock belongs to the document, so it is given up before the reference that may be the
    // last one.
    if (locked_) document_->AccessLock().UnlockExclusive();
    locked_ = false;
    document_->Release();
    document_ = nullptr;
  }
}

HRESULT PdfStoreDocument::Open(io::IoStream* stream, const uint8_t* password, uint32_t passwordLength) {
  if (stream == nullptr) return E_FAIL;
  if (document_ == nullptr) return E_UNEXPECTED;
  // No caller supplies a password and no protected settings file is ever written.
  if (password != nullptr && passwordLength != 0) return E_INVALIDARG;
  io::Status status = stream->Seek(io::kSeekSet, 0);
  if (io::Failed(status)) return status;
  int64_t end = 0;
  HRESULT hr = FindFirstEof(stream, &end);
  if (hr < 0) return hr;
  const int64_t size = stream->GetSize();
  // A single white-space byte after the marker is tolerated. If the marker ends at offset 1000, a
  // size of 1000, or 1001 with a final line feed, is opened directly; with CR LF the size is 1002
  // and the first 1000 bytes are copied instead.
  bool whole = size <= end;
  if (size == end + 1) {
    uint8_t last = 0;
    int64_t got = 0;
    whole = !io::Failed(stream->ReadAt(&last, 1, io::kSeekSet, end, got)) && got == 1 && IsWhiteSpace(last);
  }
  // The search has moved the stream position, so it is put back before the stream is opened or
  // copied.
  status = stream->Seek(io::kSeekSet, 0);
  if (io::Failed(status)) return status;
  // Whatever follows the first %%EOF (an appended update, say) is not part of a settings file.
  io::GrowableMemoryStream* copy = nullptr;
  if (!whole) {
    copy = new io::GrowableMemoryStream();
    if (copy == nullptr) return E_OUTOFMEMORY;
    int64_t copied = 0;
    status = copy->Open(end);
    if (!io::Failed(status)) status = copy->CopyFrom(stream, io::kSeekSet, 0, end, copied);
    // A short copy without an error status must still fail, or a truncated file would be opened.
    if (!io::Failed(status) && copied != end) status = io::kReadFailed;
    if (!io::Failed(status)) status = copy->Seek(io::kSeekSet, 0);
    if (io::Failed(status)) {
      delete copy;
      return status;
    }
  }
  pdf::OpenOptions options;
  options.mode = 3;
  options.skipPageTreeCheck = 1;
  options.strictHeader = 0;
  hr = document_->Open(copy != nullptr ? static_cast<io::IoStream*>(copy) : stream, options);
  delete copy;  // the document reads from its own clone
  if (hr < 0) return hr;
  if (document_->IsEncrypted()) return E_INVALIDARG;
  PdfObjectPtr trailer(document_->GetTrailer());
  if (!trailer) return kFileCorrupt;
  PdfObject* root = trailer->FindEntry(PdfAtoms::Root);
  PdfObject* catalog = root != nullptr ? root->AsDictionary() : nullptr;
  // A file without a usable Root gets a fresh catalog that carries the version, so it passes the
  // check below and loads as an empty tree.
  if (catalog == nullptr) {
    PdfObjectPtr made(document_->CreateIndirectObject(pdf::kPdfDictionary));
    if (!made || !trailer->SetEntry(made.Get(), PdfAtoms::Root) ||
        !made->SetIntegerEntry(PdfAtoms::Version, kFileVersion))
      return E_OUTOFMEMORY;
    catalog = made.Get();
  }
  // A missing Version reads as 0 and is rejected like an older one; higher versions are accepted.
  return ReadVersion(catalog) >= kFileVersion ? S_OK : kFileCorrupt;
}

HRESULT PdfStoreDocument::Save(io::IoStream* stream, const uint8_t* password, uint32_t passwordLength) {
  if (stream == nullptr) return E_FAIL;
  if (document_ == nullptr) return E_UNEXPECTED;
  if (password != nullptr && passwordLength != 0) return E_INVALIDARG;
  pdf::PdfWriter writer;
  writer.version = 0x10005;
  writer.useObjectStreams = 1;
  writer.useXrefStream = 1;
  // Open refuses encrypted files, so the output must be written without a security handler.
  HRESULT hr = document_->SetSecurityHandler(nullptr);
  if (hr < 0) return hr;
  // Emptying the stream keeps the tail of a longer previous file from surviving behind the new
  // one. The old contents are gone from here on, so the argument checks come before it.
  const io::Status status = stream->SetSize(0);
  if (io::Failed(status)) return status;
  stream->Seek(io::kSeekSet, 0);
  pdf::SaveOptions options;
  options.keepUnwritten = 1;
  options.relaxedIncremental = 1;
  bool touched = false;
  return writer.Save(&stream, document_, options, &touched);
}

PdfItemAdapter* PdfStoreDocument::GetDataSource() {
  if (document_ == nullptr) return nullptr;
  PdfObjectPtr trailer(document_->GetTrailer());
  if (!trailer) return nullptr;
  PdfObject* catalogRef = nullptr;
  if (document_->GetCatalog(true, &catalogRef) < 0 || catalogRef == nullptr) return nullptr;
  PdfObjectPtr catalog(catalogRef);
  // Matters for a new document, whose catalog may have no version yet; an opened one has already
  // passed this test in Open.
  if (ReadVersion(catalog.Get()) < kFileVersion && !catalog->SetIntegerEntry(PdfAtoms::Version, kFileVersion))
    return nullptr;
  PdfObject* found = catalog->FindEntry(PdfAtoms::Data);
  PdfObject* data = found != nullptr ? found->AsDictionary() : nullptr;
  PdfObjectPtr made;
  // A Data entry that is absent or not a dictionary is replaced by an empty indirect dictionary.
  if (data == nullptr) {
    made.Reset(document_->CreateIndirectObject(pdf::kPdfDictionary));
    if (!made || !catalog->SetEntry(made.Get(), PdfAtoms::Data)) return nullptr;
    data = made.Get();
  }
  // Nothing inside may lead back to the data dictionary.
  if (data->IsIndirectObject() && !ClaimIndirect(data, nullptr, 0)) return nullptr;
  // The adapter takes over one reference, and data is only borrowed here. Until the adapter exists
  // the reference is released by hand; afterwards deleting the adapter gives it up.
  data->AddRef();
  auto* adapter = new PdfItemAdapter(this, data, kTypeDictionary, 0);
  if (adapter == nullptr) {
    data->Release();
    return nullptr;
  }
  if (!Record(adapter)) {
    delete adapter;
    return nullptr;
  }
  return adapter;
}

// The new adapter is not recorded with the document, unlike the one from GetDataSource, so the
// destructor will not delete it.
PdfItemAdapter* PdfStoreDocument::CreateValue(int32_t type) {
  if (document_ == nullptr) return nullptr;
  PdfObjectPtr object;
  switch (type) {
    case kTypeBool: object.Reset(PdfObject::NewBool(0)); break;
    case kTypeInt: object.Reset(PdfObject::NewInteger(0)); break;
    case kTypeInt64:
    case kTypeDouble: {
      // Builds the typed pair, [/I 0] or [/d 0], whose second item WriteValue can later replace;
      // the tag keeps an Int64 apart from an Int and a Double from a plain number.
      object.Reset(PdfObject::NewArray(2));
      if (!object) return nullptr;
      const bool wide = type == kTypeInt64;
      PdfObject* tag = PdfObject::NewNameFromAtom(wide ? PdfAtoms::I : PdfAtoms::d);
      PdfObject* zero = wide ? PdfObject::NewInt64(0) : PdfObject::NewReal(0);
      const bool tagged = tag != nullptr && object->AppendItemTake(tag);
      // The zero is appended even when the tag failed, so that the array owns it and frees it;
      // testing tagged first would leak it.
      if (!(zero != nullptr && object->AppendItemTake(zero)) || !tagged) return nullptr;
      break;
    }
    case kTypeString: object.Reset(PdfObject::NewString("", 0, 0)); break;
    case kTypeStream: object.Reset(document_->CreateIndirectObject(pdf::kPdfStream)); break;
    case kTypeArray: object.Reset(document_->CreateIndirectObject(pdf::kPdfArray)); break;
    case kTypeDictionary: object.Reset(document_->CreateIndirectObject(pdf::kPdfDictionary)); break;
    case kTypeObject:
    case kTypeContainer:
      // No PDF form: the item writes nothing into it and is left out (an array element stays a null),
      // instead of failing the whole save.
      object.Reset(PdfObject::NewNull());
      break;
    default: return nullptr;
  }
  if (!object) return nullptr;
  const int32_t classified = ClassifyPdfObject(object.Get());
  // The requested type is used when the object itself does not reveal an item type.
  auto* adapter = new PdfItemAdapter(this, object.Get(), classified != kTypeNone ? classified : type, 0);
  // The reference passes to the adapter only if one was made; otherwise the smart pointer still
  // releases the object.
  if (adapter != nullptr) object.Detach();
  return adapter;
}

bool PdfStoreDocument::Record(PdfItemAdapter* adapter) { return adapters_.Add(adapter); }

bool PdfStoreDocument::ClaimIndirect(pdf::PdfObject* object, const void* parent, uint32_t slot) {
  // The table index uses only the low bits, which are much alike in aligned addresses, so the
  // higher bits are folded into them.
  auto hash = [](const void* p) {
    uint64_t h = reinterpret_cast<uintptr_t>(p);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
  };
  // Keeps the table at most half full, so a probe always meets an empty slot and stops. With 64
  // slots, 32 claims fit; the next call computes 33 * 2 = 66 and doubles the table to 128.
  if ((claimCount_ + 1) * 2 > claimCapacity_) {
    const uint32_t capacity = claimCapacity_ == 0 ? 64 : claimCapacity_ * 2;
    if (capacity == 0 || capacity > (1u << 28)) return false;
    auto* grown = static_cast<Claim*>(qk_calloc(int64_t(capacity) * int64_t(sizeof(Claim))));
    if (grown == nullptr) {
      NoteReadFailure();
      return false;
    }
    // Positions depend on the capacity mask, so entries are placed anew and not copied across. The
    // zeroed block makes a null object mean an empty slot.
    for (uint32_t i = 0; i < claimCapacity_; ++i) {
      if (claims_[i].object == nullptr) continue;
      uint32_t j = static_cast<uint32_t>(hash(claims_[i].object)) & (capacity - 1);
      while (grown[j].object != nullptr) j = (j + 1) & (capacity - 1);
      grown[j] = claims_[i];
    }
    qk_free(claims_);
    claims_ = grown;
    claimCapacity_ = capacity;
  }
  uint32_t j = static_cast<uint32_t>(hash(object)) & (claimCapacity_ - 1);
  while (claims_[j].object != nullptr) {
    // An object claimed from slot 3 of P is granted again for P and 3, but refused for slot 4 of P
    // or for slot 3 of another parent.
    if (claims_[j].object == object) return claims_[j].parent == parent && claims_[j].slot == slot;
    j = (j + 1) & (claimCapacity_ - 1);
  }
  claims_[j] = Claim{object, parent, slot};
  ++claimCount_;
  return true;
}

// Equal texts at different addresses get separate entries. The returned pointer stays valid when
// the array grows, since the array holds pointers to entries, but the name behind it is replaced
// if the same address is later passed with other text.
const pdf::PdfName* PdfStoreDocument::MemberName(const char16_t* text, uint32_t length) {
  if (text == nullptr) length = 0;
  if (length > uint32_t(INT32_MAX)) return nullptr;
  // Binary search by the text's address; the cached copy tells whether the address still holds it.
  uint32_t lo = 0;
  uint32_t hi = names_.count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    // std::less gives a total order even for pointers into unrelated blocks, which the built-in
    // comparison does not promise.
    if (std::less<const char16_t*>()(names_[mid]->key, text)) lo = mid + 1;
    else hi = mid;
  }
  CachedName* entry = lo < names_.count && names_[lo]->key == text ? names_[lo] : nullptr;
  if (entry != nullptr && uint32_t(entry->text.Length()) == length &&
      (length == 0 || std::memcmp(entry->text.Text(), text, size_t(length) * 2) == 0))
    return &entry->name;
  // Both the name and the text copy are built before the cache is touched, so a failure leaves an
  // existing entry as it was.
  pdf::PdfNameScope name;
  QKString copy;
  if (!pdf::PdfName::FromWide(name.name, text, length) ||
      (length != 0 && !copy.Assign(text, static_cast<int>(length)))) {
    NoteReadFailure();
    return nullptr;
  }
  if (entry == nullptr) {
    void* block = qk_malloc(sizeof(CachedName));
    if (block == nullptr) {
      NoteReadFailure();
      return nullptr;
    }
    entry = new (block) CachedName{text, QKString(), pdf::PdfName::None()};
    // lo is the first position whose key is not below text, so inserting there keeps the array
    // sorted for the search.
    if (!names_.InsertAt(lo, entry)) {
      entry->~CachedName();
      qk_free(block);
      NoteReadFailure();
      return nullptr;
    }
  }
  pdf::PdfName::Clear(entry->name);
  entry->name = name.name;
  // Ownership has moved to the entry; without this reset the scope object would clear the name as
  // it goes out of scope.
  name.name = pdf::PdfName::None();
  entry->text.Swap(copy);
  return &entry->name;
}

bool PdfStoreDocument::ReadFailed() const {
  // Joins failures noted by the adapters with the document's own damage flag, so an object that
  // failed to load also counts.
  return readFailed_ || (document_ != nullptr && (document_->DamageFlags() & pdf::kDamageObjectLoadFailed) != 0);
}

bool PdfStoreDocument::TakeStreamBudget(int64_t count) {
  // All or nothing: with 4 MiB left, a request for 5 MiB is refused and a later one for 4 MiB
  // still fits.
  if (count > streamBudget_) return false;
  streamBudget_ -= count;
  return true;
}

}  // namespace qk::settings
