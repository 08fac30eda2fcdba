#include "pdf/document/PdfDocument.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/Md5.h"
#include "crypto/Random.h"
#include "io/FileStreams.h"
#include "io/MappedMemoryStream.h"
#include "io/MemoryStreams.h"
#include "pdf/document/DocumentAutomation.h"
#include "pdf/document/repair/FileScan.h"
#include "pdf/document/ObjectAutomation.h"
#include "pdf/document/StoreRecordStream.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/parser/Lexical.h"

namespace qk::pdf {

PdfDocument* PdfDocument::Create() {
  InstallObjectAutomation();
  void* block = qk_malloc(static_cast<int64_t>(sizeof(PdfDocument)));
  if (!block) return nullptr;
  auto* d = new (block) PdfDocument();
  if (!d->accessLock_.IsValid()) {
    d->~PdfDocument();
    qk_free(block);
    return nullptr;
  }
  return d;
}

PdfDocument::~PdfDocument() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  ReleaseImportMap();
  CloseFile();
  delete scratch_;
  header_.versionText.Free();
}

void PdfDocument::CloseFile() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  tracked_.Clear();  // every holder goes with the sections
  FreeLoadTokenizer();
  flattened_ = nullptr;
  FreeSectionTree(&head_);
  loadedHead_ = nullptr;
  ForgetObjectStarts();
  // Streams still held by callers keep an anonymous store (and their records) alive.
  if (store_) store_->Retire((tempStoreOptions_ & kTempStoreKeepFile) != 0);
  store_ = nullptr;
  if (scratch_) scratch_->Reset(true, false);
  if (trailer_) trailer_->Release();
  trailer_ = nullptr;
  ReleaseSecurity();
  delete source_;
  source_ = nullptr;
  openMode_ = 3;
  loadState_ = kLoadStateLoading;
  damage_.store(0, std::memory_order_relaxed);
  structure_ = 0;
  fdf_ = false;
  newObjects_ = 0;
  chainIntact_ = false;
  named_.Clear();
  namedSorted_ = 0;
  namesLost_ = false;
  fileObjectsRead_ = false;
  fileObjectsChecked_ = false;
  scanLackedKey_ = false;
  header_.offset = -1;
  header_.versionText.Free();
  header_.kind = kHeaderNone;
  DiscardScan(scan_);
}

HRESULT PdfDocument::AttachSource(io::IoStream* source, int64_t headerOffset) {
  if (!source) return kPdfInvalidArgument;
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  CloseFile();
  io::Status cloned = 0;
  source_ = source->Clone(&cloned);
  if (!source_) return io::Failed(cloned) ? cloned : kPdfOutOfMemory;
  header_.offset = headerOffset;
  return S_OK;
}

HRESULT PdfDocument::InitNew() {
  ExclusiveAccess exclusive(accessLock_);
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  CloseFile();
  XrefSection* s = XrefSection::Create(XrefSection::kInMemory, XrefSection::kNoFormat);
  if (!s) return kPdfOutOfMemory;
  s->document = this;
  s->trailer = PdfObject::NewDictionary();
  if (!s->trailer) {
    XrefSection::Destroy(s);
    return kPdfOutOfMemory;
  }
  head_ = s;
  trailer_ = s->trailer;
  trailer_->AddRef();
  loadState_ = kLoadStateReady;
  fdf_ = false;
  securityOptions_ = 0;
  decryption_.findings = 0;
  return S_OK;
}

uint32_t PdfDocument::GetMaxObjectNumber() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  return head_ ? head_->maxObjectNumber : 0;
}

bool PdfDocument::ListObjectNumbers(QKArray<uint32_t>& numbers) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  numbers.Clear();
  QKArray<XrefRecord*> entries;
  if (!ListNewestEntries(entries) || !numbers.GrowBy(entries.count)) return false;
  for (XrefRecord* e : entries)
    if (e->type != kXrefFree) numbers.items[numbers.count++] = e->Number();
  return true;
}

bool PdfDocument::ListNewestEntries(QKArray<XrefRecord*>& entries) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  entries.Clear();
  const auto byNumber = [](const XrefRecord* a, const XrefRecord* b) { return a->Number() < b->Number(); };
  // Each section lists its numbers ascending: the sections' lists, taken in lookup order, are merged
  // stably, so that the first entry of each number is the one a lookup finds. No number is looked up.
  uint64_t slots = 0;
  {
    XrefWalk walk(head_);
    for (XrefSection* s = walk.Next(); s; s = walk.Next())
      for (XrefRun* run : s->runs) slots += run->entries.count;
    if (walk.Failed() || slots > UINT32_MAX || !entries.Reserve(static_cast<uint32_t>(slots))) return false;
  }
  bool ordered = true;
  QKArray<uint32_t> starts;  // where each section's list starts, in lookup order
  XrefWalk walk(head_);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (!starts.Add(entries.count)) return false;
    uint32_t count = entries.count;
    int64_t last = -1;
    for (XrefRun* run : s->runs) {
      // A run's entries stand at first, first + 1, ...: only where runs meet can the order break.
      if (static_cast<int64_t>(run->first) <= last) ordered = false;
      for (XrefRecord* e : run->entries)
        if (e && count < slots) entries.items[count++] = e;
      if (run->entries.count > 0) last = static_cast<int64_t>(run->End()) - 1;
    }
    entries.count = count;
  }
  if (walk.Failed() || !starts.Add(entries.count)) return false;
  if (ordered) {
    // Neighbouring lists merged pairwise, log(sections) passes over the whole: the merge is stable, so
    // the entry of the section a lookup meets first stays first.
    const uint32_t sections = starts.count - 1;
    for (uint32_t width = 1; width < sections; width *= 2)
      for (uint32_t k = 0; k + width < sections; k += 2 * width) {
        XrefRecord** first = entries.begin() + starts[k];
        XrefRecord** middle = entries.begin() + starts[k + width];
        XrefRecord** end = entries.begin() + starts[std::min(k + 2 * width, sections)];
        if (first < middle && middle < end && middle[-1]->Number() >= middle[0]->Number())
          std::inplace_merge(first, middle, end, byNumber);
      }
  }
  uint32_t kept = 0;
  if (ordered) {
    for (uint32_t i = 0; i < entries.count; ++i)
      if (kept == 0 || entries[kept - 1]->Number() != entries[i]->Number()) entries[kept++] = entries[i];
  } else {
    // Runs out of order within a section: each number is looked up as a lookup would.
    std::sort(entries.begin(), entries.end(), byNumber);
    for (uint32_t i = 0; i < entries.count; ++i) {
      if (i > 0 && entries[i]->Number() == entries[i - 1]->Number()) continue;
      if (XrefRecord* e = FindEntryInChain(head_, entries[i]->Number())) entries[kept++] = e;
    }
  }
  entries.count = kept;
  return true;
}

bool PdfDocument::GetEntryInfo(uint32_t number, XrefEntryInfo& info) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  XrefRecord* e = FindEntryInChain(head_, number);
  if (!e) return false;
  info.type = e->type;
  info.offset = e->offset;
  info.generation = e->generation;
  return true;
}

PdfObject* PdfDocument::GetObject(uint32_t number) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (number == 0) return nullptr;
  XrefRecord* e = FindEntryInChain(head_, number);
  ObjectHolder* h = e ? e->GetHolder() : nullptr;
  if (!h) return nullptr;
  h->object->AddRef();
  return h->object;
}

HRESULT PdfDocument::LoadObject(uint32_t number, PdfObject** object) {
  if (!object) return E_POINTER;
  *object = GetObject(number);
  if (!*object) return E_INVALIDARG;
  ObjectHolder* h = (*object)->Holder();
  return h ? h->Load() : S_OK;
}

HRESULT PdfDocument::GetNextObject(uint32_t* position, PdfObject** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!position) return kPdfInvalidArgument;
  SharedAccess shared(accessLock_);
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  uint32_t index = 0;
  for (XrefSection* s = head_; s; s = s->older) {
    for (XrefRun* run : s->runs) {
      if (index + uint64_t{run->entries.count} <= *position) {
        index += run->entries.count;
        continue;
      }
      for (uint32_t i = *position > index ? *position - index : 0; i < run->entries.count; ++i) {
        XrefRecord* e = run->entries[i];
        if (!e) continue;
        ObjectHolder* h = e->GetHolder();
        if (!h) return kPdfOutOfMemory;
        *position = index + i + 1;
        h->object->AddRef();
        *object = h->object;
        return S_OK;
      }
      index += run->entries.count;
    }
  }
  *position = index;
  return S_OK;
}

PdfObject* PdfDocument::GetTrailer() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (trailer_) trailer_->AddRef();
  return trailer_;
}

HRESULT PdfDocument::GetCatalog(bool create, PdfObject** catalog) {
  if (!catalog) return E_POINTER;
  *catalog = nullptr;
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (!trailer_) return kPdfInternalError;
  PdfObject* root = trailer_->FindEntry(PdfAtoms::Root);
  if (root && root->IsIndirectObject() && root->Holder() && root->Loaded()) {
    if (root->RawType() != kPdfDictionary) {
      if (!create) return kPdfRootNotDictionary;
      root->ClearValue();
      if (!root->SetType(kPdfDictionary, this)) return kPdfOutOfMemory;
      root->MarkModified();
    }
  } else {
    if (!create) return kPdfNoRootOrInfo;
    root = CreateIndirectObject(kPdfDictionary);
    if (!root) return kPdfOutOfMemory;
    const bool stored = trailer_->SetEntry(root, PdfAtoms::Root);
    root->Release();
    if (!stored) return kPdfOutOfMemory;
  }
  if (create && NameAtomOr(root->FindEntry(PdfAtoms::Type), 0) != PdfAtoms::Catalog &&
      !root->SetNameEntry(PdfAtoms::Type, PdfAtoms::Catalog))
    return kPdfOutOfMemory;
  root->AddRef();
  *catalog = root;
  return S_OK;
}

HRESULT PdfDocument::GetInfoDictionary(bool create, PdfObject** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (create) accessLock_.LockExclusive(true);
  else accessLock_.LockShared(true);
  HRESULT hr = S_OK;
  {
    std::lock_guard<DocumentCriticalSection> critical(critical_);
    PdfObject* found = trailer_ ? trailer_->FindEntry(PdfAtoms::Info) : nullptr;
    PdfObject* dictionary = found ? found->AsDictionary() : nullptr;
    if (!trailer_) {
      hr = kPdfNoRootOrInfo;
    } else if (dictionary) {
      dictionary->AddRef();
      *info = dictionary;
    } else if (!create) {
      hr = S_FALSE;
    } else if (PdfObject* made = CreateIndirectObject(kPdfDictionary)) {
      if (trailer_->SetEntry(made, PdfAtoms::Info)) {
        *info = made;
      } else {
        made->Release();
        hr = E_OUTOFMEMORY;
      }
    } else {
      hr = E_OUTOFMEMORY;
    }
  }
  if (create) accessLock_.UnlockExclusive();
  else accessLock_.UnlockShared();
  return hr;
}

PdfObject* PdfDocument::GetFileIdString(uint32_t index) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  PdfObject* id = trailer_ ? trailer_->FindEntry(PdfAtoms::ID) : nullptr;
  if (!id || !id->Loaded() || id->RawType() != kPdfArray || id->ArrayCount() <= index) return nullptr;
  PdfObject* item = id->ItemAt(index)->AsString();
  if (item) item->AddRef();
  return item;
}

HRESULT PdfDocument::UpdateFileId(bool regenerate) {
  ExclusiveAccess exclusive(accessLock_);
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (!trailer_) return kPdfInternalError;
  PdfObject* id = trailer_->FindEntry(PdfAtoms::ID);
  if (!id || !id->IsDirect() || !id->Loaded() || id->RawType() != kPdfArray) {
    PdfObject* array = PdfObject::NewArray(2);
    if (!array) return kPdfOutOfMemory;
    if (!trailer_->SetEntryTake(PdfAtoms::ID, array)) return kPdfInternalError;
    id = array;
  }
  uint8_t made[crypto::Md5Hash::kDigestSize];
  bool haveMade = false;
  for (uint32_t index = 0; index < 2; ++index) {
    PdfObject* item = index < id->ArrayCount() ? id->ItemAt(index) : nullptr;
    const bool keep = item && item->Type() == kPdfString && (index == 0 || !regenerate);
    if (keep) continue;
    if (!(index == 1 && !regenerate && haveMade)) {
      // The digest of this document's and array's addresses and 16 random bytes.
      uint8_t seed[32];
      const uint64_t self = reinterpret_cast<uintptr_t>(this), array = reinterpret_cast<uintptr_t>(id);
      std::memcpy(seed, &self, 8);
      std::memcpy(seed + 8, &array, 8);
      if (!crypto::RandomBytes(seed + 16, 16)) return kPdfInternalError;
      crypto::Md5Digest(made, seed, sizeof seed);
      haveMade = true;
    }
    PdfObject* value = PdfObject::NewString(made, sizeof made, 0);
    if (!value) return kPdfOutOfMemory;
    const bool stored = item ? id->SetItemAt(index, value) : id->AppendItem(value);
    value->Release();
    if (!stored) return kPdfInternalError;
  }
  return S_OK;
}

HRESULT PdfDocument::ReadExtensions(PdfObject** baseVersion, int32_t* level) {
  if (!baseVersion || !level) return E_POINTER;
  *baseVersion = nullptr;
  *level = 0;
  SharedAccess shared(accessLock_);
  PdfObject* catalog = nullptr;
  HRESULT hr = GetCatalog(false, &catalog);
  if (FAILED(hr)) return hr;
  static const PdfAtom kExtensions = FindPredefinedAtom("Extensions", 10);
  static const PdfAtom kAdbe = FindPredefinedAtom("ADBE", 4);
  static const PdfAtom kBaseVersion = FindPredefinedAtom("BaseVersion", 11);
  static const PdfAtom kExtensionLevel = FindPredefinedAtom("ExtensionLevel", 14);
  PdfObject* extensions = catalog->FindEntry(kExtensions);
  extensions = extensions ? extensions->AsDictionary() : nullptr;
  PdfObject* adbe = extensions ? extensions->FindEntry(kAdbe) : nullptr;
  adbe = adbe ? adbe->AsDictionary() : nullptr;
  PdfObject* version = adbe ? adbe->FindEntry(kBaseVersion) : nullptr;
  PdfObject* extensionLevel = adbe ? adbe->FindEntry(kExtensionLevel) : nullptr;
  hr = S_FALSE;
  if (version && version->Type() == kPdfName && extensionLevel && extensionLevel->Type() == kPdfInteger) {
    version->AddRef();
    *baseVersion = version;
    *level = extensionLevel->IntValue();
    hr = S_OK;
  }
  catalog->Release();
  return hr;
}

HRESULT PdfDocument::PushEditSection() {
  XrefSection* s = XrefSection::Create(XrefSection::kInMemory, XrefSection::kNoFormat);
  if (!s) return kPdfOutOfMemory;
  s->document = this;
  if (trailer_) {
    s->trailer = CloneObject(trailer_, false);
    if (!s->trailer) {
      XrefSection::Destroy(s);
      return kPdfOutOfMemory;
    }
  }
  const uint32_t highest = head_ ? head_->maxObjectNumber : 0;
  s->older = head_;
  s->maxObjectNumber = highest;
  head_ = s;
  if (trailer_) trailer_->Release();
  trailer_ = s->trailer;
  if (trailer_) trailer_->AddRef();
  return S_OK;
}

void PdfDocument::NoteNamedNumber(uint32_t number) {
  // Only a number above those in use names a missing object, which a new object must not become.
  if (number <= (head_ ? head_->maxObjectNumber : 0) || number > kHighestObjectNumber || namesLost_) return;
  if (!named_.Add(number)) {
    namesLost_ = true;
    return;
  }
  // Repeated names are folded once they make up half the list, so it stays within twice the numbers named.
  if (named_.count >= 2 * namedSorted_ + 1024) SortNamedNumbers();
}

void PdfDocument::SortNamedNumbers() {
  if (namedSorted_ == named_.count) return;
  std::sort(named_.begin(), named_.end());
  named_.count = static_cast<uint32_t>(std::unique(named_.begin(), named_.end()) - named_.begin());
  namedSorted_ = named_.count;
}

HRESULT PdfDocument::ReadFileObjects() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (fileObjectsRead_ || !source_) return S_OK;
  QKArray<uint32_t> numbers;
  if (!ListObjectNumbers(numbers)) return kPdfOutOfMemory;
  QKArray<uint32_t> members;
  // Before the password strings cannot be read: the reading is made again once it is given.
  bool whole = true;
  for (uint32_t number : numbers) {
    XrefRecord* e = FindEntryInChain(head_, number);
    if (!e || (e->flags & (kEntryLoadFailed | kEntryLoaded)) != 0) continue;
    if (e->section && e->section->kind == XrefSection::kInMemory) continue;
    if (e->type == kXrefCompressed && !members.Add(number)) return kPdfOutOfMemory;
    if (e->type != kXrefInUse) continue;
    ObjectHolder* holder = e->GetHolder();
    if (!holder) return kPdfOutOfMemory;
    if (holder->IsModified()) continue;
    const bool wasLoaded = !holder->object->IsNotLoaded();
    const HRESULT hr = holder->Load();
    if (IsStopping(hr)) return hr;
    whole = whole && hr != kSecurityNotReady;
    if (!wasLoaded && !holder->IsModified()) UnloadDroppingHolders(holder);
  }
  // An object stream is unpacked whole at its first member.
  for (uint32_t number : members)
    if (HRESULT hr = LoadMemberForCheck(number, whole); FAILED(hr)) return hr;
  fileObjectsRead_ = whole;
  return S_OK;
}

namespace {

// Whether an entry's object is read from the file (not made or kept in memory, not read already).
bool UnreadFileObject(const XrefRecord* e) {
  return e && (e->flags & (kEntryLoadFailed | kEntryLoaded)) == 0 && e->section &&
         e->section->kind != XrefSection::kInMemory &&
         (!e->holder || (e->holder->object->IsNotLoaded() && !e->holder->IsModified()));
}

// An object in the file at its table's offset (or a member with its stream's number).
struct PlacedObject {
  int64_t offset;
  uint32_t number;
  bool unread = false;
};

}  // namespace

bool PdfDocument::SectionsAreSound() const {
  return chainIntact_ && (DamageFlags() & kDamageMask) == 0 && (!security_ || security_->Params().keyReady);
}

HRESULT PdfDocument::LoadForCheck(uint32_t number, bool& whole) {
  XrefRecord* e = FindEntryInChain(head_, number);
  if (!UnreadFileObject(e)) return S_OK;
  ObjectHolder* holder = e->GetHolder();
  if (!holder) return kPdfOutOfMemory;
  const HRESULT hr = holder->Load();
  if (IsStopping(hr)) return hr;
  whole = whole && hr != kSecurityNotReady;
  if (!holder->IsModified()) UnloadDroppingHolders(holder);
  return S_OK;
}

HRESULT PdfDocument::LoadMemberForCheck(uint32_t number, bool& whole) {
  XrefRecord* e = FindEntryInChain(head_, number);
  if (!e) return S_OK;
  ObjectHolder* holder = e->GetHolder();
  if (!holder) return kPdfOutOfMemory;
  if (holder->object->IsNotLoaded()) {
    const HRESULT hr = holder->Load();
    if (IsStopping(hr)) return hr;
    whole = whole && hr != kSecurityNotReady;
  }
  if (!holder->IsModified()) UnloadDroppingHolders(holder);
  return S_OK;
}

HRESULT PdfDocument::CheckFileObjects() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (fileObjectsRead_ || fileObjectsChecked_ || !source_) return S_OK;
  // A damaged file may hold objects away from their table's offsets: every object is read.
  if (!SectionsAreSound()) return ReadFileObjects();
  const uint32_t highest = head_ ? head_->maxObjectNumber : 0;
  const uint32_t damageBefore = DamageFlags();
  QKArray<PlacedObject> placed;
  QKArray<PlacedObject> members;  // members of object streams not read yet: the stream's number, the member's
  {
    QKArray<XrefRecord*> entries;
    if (!ListNewestEntries(entries) || !placed.Reserve(entries.count)) return kPdfOutOfMemory;
    for (XrefRecord* e : entries) {
      if (!e->section || e->section->kind == XrefSection::kInMemory) continue;
      if (e->type == kXrefInUse && e->offset > 0) {
        if (!placed.Add({e->offset, e->Number(), UnreadFileObject(e)})) return kPdfOutOfMemory;
      } else if (e->type == kXrefCompressed && UnreadFileObject(e)) {
        if (!members.Add({e->offset, e->Number()})) return kPdfOutOfMemory;
      }
    }
  }
  // A file written in one go lists its objects in the order they stand: millions of them need no sort.
  const auto byOffset = [](const PlacedObject& a, const PlacedObject& b) { return a.offset < b.offset; };
  if (!std::is_sorted(placed.begin(), placed.end(), byOffset)) std::sort(placed.begin(), placed.end(), byOffset);

  // One pass over the file checks that every object's header stands at its table's offset, and finds the
  // objects not read yet that must be: those whose value is not plain or not followed by "endobj" (one that
  // reads only with a correction, or that may run on into what an update appends), and those whose bytes
  // hold a run of digits above the table's highest number. A reference names its number in decimal digits
  // among the bytes of the object that holds it, and only a reference to a missing object can be above the
  // highest (text in strings, stream data and the table's rows count too, which makes some more read than
  // needed). Only those objects are read: a correction marks one changed, and references are noted as
  // they are parsed.
  QKArray<uint32_t> candidates;
  bool headersRight = true;
  if (placed.count > 0) {
    // A number above the highest has at least as many digits as the one after it: a shorter run is
    // passed over without looking at every byte.
    uint32_t least = 1;
    for (uint32_t v = highest + 1; v >= 10; v /= 10) ++least;
    int64_t holder = -1;  // the object whose bytes the pass is in
    int64_t marked = -1;
    auto digitRuns = [&](const uint8_t* bytes, uint32_t from, uint32_t to) {
      if (highest >= kHighestObjectNumber) return true;
      for (uint32_t i = from; i + least <= to;) {
        if (!lexical::IsDigit(bytes[i + least - 1])) {
          i += least;
          continue;
        }
        uint32_t start = i + least - 1;
        while (start > i && lexical::IsDigit(bytes[start - 1])) --start;
        uint32_t end = i + least;
        while (end < to && lexical::IsDigit(bytes[end])) ++end;
        if (end - start >= least && holder >= 0 && holder != marked) {
          uint64_t value = 0;
          for (uint32_t k = start; k < end && value <= kHighestObjectNumber; ++k) value = value * 10 + (bytes[k] - '0');
          if (value > highest && value <= kHighestObjectNumber) {
            marked = holder;
            if (!candidates.Add(placed[static_cast<uint32_t>(holder)].number)) return false;
          }
        }
        i = end + 1;
      }
      return true;
    };
    // Small blocks: the pass jumps over the objects it leaves to the loader (stream data among them), whose
    // bytes it then never touches.
    constexpr uint32_t kBlock = 1u << 16;
    constexpr uint32_t kHeaderMost = 64;
    uint8_t* block = static_cast<uint8_t*>(qk_malloc(kBlock + kHeaderMost));
    if (!block) return kPdfOutOfMemory;
    struct Freed {
      uint8_t* p;
      ~Freed() { qk_free(p); }
    } freed{block};
    const int64_t size = source_->GetSize();
    uint32_t next = 0;     // the first object whose header is not checked yet
    bool scan = false;     // whether the bytes of the object the pass is in are looked at
    for (int64_t at = placed[0].offset; at < size && headersRight;) {
      // Each block is read with a header's length more, so that a header at its end is checked whole.
      const int64_t want = std::min<int64_t>(kBlock + kHeaderMost, size - at);
      int64_t got = 0;
      if (io::Failed(source_->ReadAt(block, want, io::kSeekSet, at, got)) || got <= 0) {
        headersRight = false;
        break;
      }
      uint32_t count = static_cast<uint32_t>(std::min<int64_t>(got, kBlock));
      // A block ends after a byte that is no digit, so that no run is cut in two.
      if (at + count < size) {
        uint32_t c = count;
        while (c > 0 && lexical::IsDigit(block[c - 1])) --c;
        if (c > 0) count = c;
      }
      int64_t resume = at + count;
      for (uint32_t i = 0; i < count && headersRight;) {
        const uint32_t segmentEnd = next < placed.count && placed[next].offset < at + count
                                        ? static_cast<uint32_t>(placed[next].offset - at)
                                        : count;
        if (scan && !digitRuns(block, i, segmentEnd)) return kPdfOutOfMemory;
        i = segmentEnd;
        if (segmentEnd == count) break;
        lexical::ObjectHeader header;
        const uint32_t window = static_cast<uint32_t>(std::min<int64_t>(got - segmentEnd, kHeaderMost));
        if (lexical::MatchObjectHeader(block + segmentEnd, window, lexical::HeaderGaps::kWhiteSpaceAndComments,
                                       header, at + segmentEnd + window == size) != 1 ||
            header.number != placed[next].number) {
          headersRight = false;
          break;
        }
        holder = next++;
        const PlacedObject& object = placed[static_cast<uint32_t>(holder)];
        SkimFacts facts;
        PlainObjectWords words;
        // Only a plain value followed by "endobj" is looked at; any other the loader reads, noting its
        // references as it parses them, and an object read already noted its own.
        scan = object.unread && SkimPlainObject(block, static_cast<uint32_t>(got), segmentEnd + header.keyword + 3,
                                                true, facts, words) == 1 &&
               words.endobj;
        if (object.unread && !scan) {
          marked = holder;
          if (!candidates.Add(object.number)) return kPdfOutOfMemory;
        }
        if (!scan) {
          const int64_t following = next < placed.count ? placed[next].offset : size;
          if (following >= at + count) {
            resume = following;
            break;
          }
          i = static_cast<uint32_t>(following - at);
        }
      }
      at = resume;
    }
    // An offset the pass never reached (past the end of the file) is wrong too.
    headersRight = headersRight && next == placed.count;
  }
  if (!headersRight) return ReadFileObjects();

  bool whole = true;
  for (uint32_t number : candidates)
    if (HRESULT hr = LoadForCheck(number, whole); FAILED(hr)) return hr;
  // The members of object streams: the decoded data of each stream (as far as a member is read) are
  // passed over the same way, and a stream whose data hold such a run is unpacked, its members' references
  // noted as they are parsed.
  const auto byStream = [](const PlacedObject& a, const PlacedObject& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.number < b.number;
  };
  if (!std::is_sorted(members.begin(), members.end(), byStream)) std::sort(members.begin(), members.end(), byStream);
  for (uint32_t k = 0; k < members.count;) {
    const auto streamNumber = static_cast<uint32_t>(members[k].offset);
    uint32_t end = k;
    while (end < members.count && members[end].offset == members[k].offset) ++end;
    bool named = true;
    if (highest < kHighestObjectNumber) {
      const HRESULT hr = ObjectStreamNamesAbove(streamNumber, highest, named);
      if (IsStopping(hr)) return hr;
    }
    for (; k < end; ++k)
      if (HRESULT hr = named ? LoadMemberForCheck(members[k].number, whole) : S_OK; FAILED(hr)) return hr;
  }
  // A read that found damage (an object away from its offset, a table mended) leaves the rest to the
  // thorough reading.
  if (DamageFlags() != damageBefore || !chainIntact_) return ReadFileObjects();
  fileObjectsChecked_ = whole;
  return S_OK;
}

HRESULT PdfDocument::ObjectStreamNamesAbove(uint32_t streamNumber, uint32_t highest, bool& named) {
  named = true;
  XrefRecord* e = FindEntryInChain(head_, streamNumber);
  ObjectHolder* holder = e ? e->GetHolder() : nullptr;
  if (!holder) return kPdfOutOfMemory;
  const bool wasLoaded = !holder->object->IsNotLoaded();
  HRESULT hr = holder->Load();
  if (FAILED(hr)) return hr;
  StreamBody* body = StreamBodyOf(holder->object);
  IFilterReader* reader = nullptr;
  if (!body || FAILED(OpenRewoundStreamReader(holder->object, &reader, 0, kDecodedBytes)) || !reader) return S_OK;
  // As far as the members are read (ObjectLoader::LoadCompressed).
  int64_t left = ObjectStreamDecodingLimit(SourceSize(), body->length);
  uint8_t buffer[16384];
  uint64_t run = 0;
  bool inRun = false;
  named = false;
  // A number above the highest has at least as many digits as the one after it: a shorter run is passed
  // over without looking at every byte, as in the pass over the file.
  uint32_t least = 1;
  for (uint32_t v = highest + 1; v >= 10; v /= 10) ++least;
  const auto step = [&](uint8_t b) {
    if (lexical::IsDigit(b)) {
      run = run > kHighestObjectNumber ? run : run * 10 + (b - '0');
      inRun = true;
    } else if (inRun) {
      named = run > highest && run <= kHighestObjectNumber;
      run = 0;
      inRun = false;
    }
  };
  for (;;) {
    uint32_t got = 0;
    hr = reader->Read(buffer, sizeof buffer, &got);
    uint32_t i = 0;
    // A run the last piece ended in goes on here; after it, the byte before i is no digit.
    for (; i < got && inRun && !named; ++i) step(buffer[i]);
    while (i + least <= got && !named) {
      if (!lexical::IsDigit(buffer[i + least - 1])) {
        i += least;
        continue;
      }
      uint32_t start = i + least - 1;
      while (start > i && lexical::IsDigit(buffer[start - 1])) --start;
      // The run from its start, byte by byte up to the byte after it (or the piece's end).
      for (i = start; i < got && !named; ++i) {
        const bool digit = lexical::IsDigit(buffer[i]);
        step(buffer[i]);
        if (!digit) {
          ++i;
          break;
        }
      }
    }
    // Fewer bytes left than the shortest run that matters: byte by byte, a run carried into the next piece.
    for (; i < got && !named; ++i) step(buffer[i]);
    left -= got;
    if (named || hr == kFilterEndOfData || FAILED(hr) || got == 0 || left <= 0) break;
  }
  named = named || (inRun && run > highest && run <= kHighestObjectNumber);
  reader->Release();
  // A stream whose data cannot be read unpacks as it can, as before.
  if (FAILED(hr) && hr != kFilterEndOfData) named = true;
  if (!wasLoaded && !holder->IsModified()) UnloadDroppingHolders(holder);
  return IsStopping(hr) ? hr : S_OK;
}

HRESULT PdfDocument::FreshObjectNumber(uint32_t from, uint32_t* number) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  *number = 0;
  // A reference in an object not read yet could name the number given.
  if (HRESULT hr = CheckFileObjects(); FAILED(hr)) return hr;
  if (namesLost_) return kPdfOutOfMemory;
  SortNamedNumbers();
  uint32_t n = std::max(from, (head_ ? head_->maxObjectNumber : 0) + 1);
  for (const uint32_t* at = std::lower_bound(named_.begin(), named_.end(), n); at != named_.end() && *at == n; ++at)
    ++n;
  if (n > kHighestObjectNumber) return kPdfInvalidObjectNumber;
  *number = n;
  return S_OK;
}

PdfObject* PdfDocument::CreateIndirectObject(int32_t type) {
  if (type < kPdfNull || type > kPdfInt64) return nullptr;
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if ((!head_ || head_->kind != XrefSection::kInMemory) && FAILED(PushEditSection())) return nullptr;
  uint32_t number = 0;
  if (FAILED(FreshObjectNumber(0, &number))) return nullptr;
  XrefRecord* e = XrefRecord::Create(head_, number);
  if (!e) return nullptr;
  e->type = kXrefInUse;
  e->generation = 0;
  ObjectHolder* h = e->GetHolder();
  PdfObject* o = h ? h->object : nullptr;
  if (!o || !o->SetType(type, this) || FAILED(head_->Insert(e))) {
    XrefRecord::Destroy(e);
    return nullptr;
  }
  o->MarkLoaded();
  h->flags |= ObjectHolder::kModified;
  head_->maxObjectNumber = number;
  ++newObjects_;
  o->AddRef();
  return o;
}

bool PdfDocument::MakeStream(PdfObject* object) { return qk::pdf::MakeStream(object, this); }

bool PdfDocument::IsInObjectStream(const XrefEntry* entry) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  // The newest entry from the document's own file decides; entries the writer is still completing do not.
  for (auto* e = static_cast<const XrefRecord*>(entry); e; e = e->shadowed) {
    if (e->flags & kXrefUseShadowed) continue;
    if (e->section && e->section->kind <= XrefSection::kRebuilt) return e->type == kXrefCompressed;
  }
  return false;
}

int64_t PdfDocument::GetFileOffset(const XrefEntry* entry) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  return entry ? qk::pdf::GetFileOffset(static_cast<const XrefRecord*>(entry), head_) : 0;
}

ParserDocument::Lookup PdfDocument::GetIndirectObject(int32_t number, uint16_t, bool restrict, PdfObject** object) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (number <= 0) return Lookup::kNoEntry;
  NoteNamedNumber(static_cast<uint32_t>(number));
  if (restrict && (!loadedHead_ || static_cast<uint32_t>(number) > loadedHead_->maxObjectNumber))
    return Lookup::kNoEntry;
  XrefRecord* e = FindEntryInChain(head_, static_cast<uint32_t>(number));
  if (!e) return Lookup::kNoEntry;
  ObjectHolder* h = e->GetHolder();
  if (!h) return Lookup::kNoObject;
  h->object->AddRef();
  *object = h->object;
  return Lookup::kFound;
}

bool PdfDocument::StoredInFile(const XrefEntry* entry) {
  auto* e = static_cast<const XrefRecord*>(entry);
  if (e && (e->flags & kXrefUseShadowed) && e->shadowed) e = e->shadowed;
  return e && e->section && e->section->kind != XrefSection::kInMemory;
}

HRESULT PdfDocument::OpenStoreView(int64_t position, io::IoStream** view) {
  *view = nullptr;
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (!store_) return kPdfInternalError;
  if (store_->ChainLength(position) < 0) return kStoreBadPosition;
  if (!(*view = StoreRecordStream::Open(store_, position, false))) return kPdfOutOfMemory;
  return S_OK;
}

io::IoStream* PdfDocument::CloneEmptyDataStream() {
  // Streams without data read from this one empty byte (a stream cannot be opened over nothing).
  auto* empty = new io::MemoryStream();
  if (!empty) return nullptr;
  if (io::Failed(empty->Open(&emptyByte_, 1, io::kAccessRead))) {
    delete empty;
    return nullptr;
  }
  return empty;
}

HRESULT OpenPdfFile(PdfDocument* document, const char16_t* path, OpenOptions& options) {
  if (!document || !path) return kPdfInvalidArgument;
  auto* file = new io::FileStream();
  if (!file) return kPdfOutOfMemory;
  io::Status s = file->Open(path, io::kAccessRead);
  if (io::Failed(s)) {
    delete file;
    return s;
  }
  HRESULT hr = document->Open(file, options);
  delete file;  // the document keeps its own clone
  return hr;
}

}  // namespace qk::pdf
