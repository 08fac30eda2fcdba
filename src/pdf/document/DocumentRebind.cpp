// Continuing on the saved file: after a save, the document reads the file it has just written. The
// section the save wrote replaces the document's chain (full save) or goes on top of its newest file
// section (incremental save); the objects' holders move to the new entries, so that objects held by
// callers stay valid under their new numbers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "io/FileStreams.h"
#include "io/MappedMemoryStream.h"
#include "io/MemoryStreams.h"
#include "pdf/document/DocumentInternal.h"
#include "pdf/document/repair/FileScan.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/StreamObjects.h"

namespace qk::pdf {
namespace {


// The role an object takes to its entry after a save. The Encrypt dictionary and cross-reference streams
// are read in the clear because the file's trailers name them; an object that was one is an ordinary object
// in the saved file (a full save writes its own, and writes the old one, when reached, encrypted), and the
// new file's are marked from its trailers after the rebinding.
uint8_t CarriedRole(const XrefRecord* old) {
  const uint8_t role = old->flags & kRoleMask;
  return role == kClassEncryptDictionary || role == kClassXrefStream ? 0 : role;
}

// The entry that holds the holder of number's current entry, or null when it has none.
XrefRecord* HolderEntry(XrefSection* head, uint32_t number) {
  XrefRecord* e = FindEntryInChain(head, number);
  while (e && !e->holder && e->shadowed) e = e->shadowed;
  return e && e->holder ? e : nullptr;
}

// Gives the holder of the document's current entry for number (if any) to entry, which is taken out of
// every older entry that lent it.
void MoveHolder(XrefSection* head, uint32_t number, XrefRecord* entry) {
  XrefRecord* old = HolderEntry(head, number);
  if (!old) return;
  ObjectHolder* holder = old->holder;
  entry->holder = holder;
  entry->flags = static_cast<uint8_t>((entry->flags & ~kRoleMask) | CarriedRole(old));
  holder->entry = entry;
  holder->flags &= static_cast<uint8_t>(~(ObjectHolder::kModified | kHolderChanged));
}

// Entries of a section tree about to be freed let go of holders that moved to the new section.
void ReleaseMovedHolders(XrefSection* tree) {
  XrefWalk walk(tree);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (s->kind == XrefSection::kFlattened) continue;
    for (XrefRun* run : s->runs)
      for (XrefRecord* e : run->entries)
        if (e && e->holder && e->holder->entry != e) e->holder = nullptr;
  }
}

// A loaded stream whose data lie in the old file keeps them in memory when its value cannot be dropped;
// so does one whose data lie in the temporary block store encrypted for its old number (storeToo).
HRESULT DetachFromOldFile(ObjectHolder* holder, bool storeToo) {
  PdfObject* o = holder->object;
  StreamBody* body = o && !o->IsNotLoaded() ? StreamBodyOf(o) : nullptr;
  if (!body || (body->store && !(storeToo && body->offset < 0)) || TryUnload(holder, true)) return S_OK;
  auto* data = new io::GrowableMemoryStream;
  if (!data || io::Failed(data->Open())) {
    delete data;
    return kPdfOutOfMemory;
  }
  HRESULT hr = ReadStreamDataTo(o, data, kDecryptedBytes, 0, nullptr);
  if (SUCCEEDED(hr) && io::Failed(data->Seek(io::kSeekSet, 0))) hr = kPdfInternalError;
  if (FAILED(hr)) {
    delete data;
    return hr;
  }
  delete body->store;
  body->store = data;
  body->offset = 0;
  body->length = data->GetSize();
  return S_OK;
}

// References in the text of kept objects: the number each object has after the save (0: it is gone,
// written as null).
struct KeptNumbers {
  const QKArray<uint32_t>* oldNumbers;
  const QKArray<uint32_t>* numbers;
  static HRESULT Reference(PdfObject* object, ReferenceTarget* target, void* user) {
    auto* self = static_cast<KeptNumbers*>(user);
    const auto number = static_cast<uint32_t>(object->ObjectNumber());
    const uint32_t* found = std::lower_bound(self->oldNumbers->begin(), self->oldNumbers->end(), number);
    if (number && found != self->oldNumbers->end() && *found == number)
      target->number = (*self->numbers)[static_cast<uint32_t>(found - self->oldNumbers->begin())];
    return S_OK;
  }
};

// Sets the mark of every holder that an entry of the sections from head down to (not including) stop owns.
void MarkHolders(XrefSection* head, XrefSection* stop, uint16_t mark) {
  for (XrefSection* s = head; s && s != stop; s = s->older) {
    if (s->kind == XrefSection::kFlattened) continue;
    for (XrefSection* t = s; t; t = t->companion)
      for (XrefRun* run : t->runs)
        for (XrefRecord* e : run->entries)
          if (e && e->holder && e->holder->entry == e) e->holder->mark = mark;
  }
}

void FreeKeptRecords(XrefSection* section, TempBlockStore* store) {
  for (XrefRun* run : section->runs)
    for (XrefRecord* e : run->entries)
      if (e && e->offset > 0) store->Free(e->offset);
  XrefSection::Destroy(section);
}

}  // namespace

// Loaded streams of the written section whose data the document holds (in memory, or in the old file)
// read them from the new file instead, with the filter entries as written; one that cannot is unloaded
// (when nobody holds it, else it keeps its copy).
void PdfDocument::RereadWrittenStreams(XrefSection* written) {
  static constexpr PdfAtom kWrittenEntries[] = {PdfAtoms::Length, PdfAtoms::Filter, PdfAtoms::DecodeParms,
                                                PdfAtoms::F, PdfAtoms::DP};
  for (XrefRun* run : written->runs) {
    for (XrefRecord* e : run->entries) {
      ObjectHolder* holder = e ? e->holder : nullptr;
      PdfObject* o = holder && holder->entry == e && e->type == kXrefInUse ? holder->object : nullptr;
      StreamBody* body = o && !o->IsNotLoaded() && !holder->IsModified() ? StreamBodyOf(o) : nullptr;
      // Data in the temporary block store or in an external file stay where they are.
      if (!body || (body->store && body->offset < 0) || !body->dictionary ||
          body->dictionary->FindEntry(PdfAtoms::F))
        continue;
      PdfObjectPtr value;
      int64_t start = 0, length = 0;
      bool taken = SUCCEEDED(ReadStreamEntry(e, value, &start, &length)) &&
                   body->dictionary->ReserveEntries(body->dictionary->DictCount() + 5);
      for (uint32_t i = 0; taken && i < 5; ++i) {
        PdfObject* v = value->FindEntry(kWrittenEntries[i]);
        if (v)
          taken = body->dictionary->SetEntry(v, kWrittenEntries[i]);
        else
          body->dictionary->RemoveKey(kWrittenEntries[i]);
      }
      if (taken) {
        delete body->store;
        body->store = nullptr;
        body->offset = start;
        body->length = length;
      }
      holder->flags &= static_cast<uint8_t>(~(ObjectHolder::kModified | kHolderChanged));
      if (!taken) TryUnload(holder, true);
    }
  }
}

// Full save: every object the save did not write gets its text, under its number after the save and
// encrypted for it by cipher, in a record of the temporary block store and an entry of a new in-memory
// section (*kept). numbers receives each of the document's numbers' number after the save.
HRESULT PdfDocument::KeepUnwrittenObjects(const SavedFileLayout& saved, ISecurityHandler* cipher,
                                          QKArray<uint32_t>& numbers, XrefSection** kept) {
  *kept = nullptr;
  const QKArray<uint32_t>& oldNumbers = *saved.oldNumbers;
  if (!numbers.GrowBy(oldNumbers.count)) return kPdfOutOfMemory;
  uint32_t next = 1;
  for (const WrittenEntry& w : *saved.entries) next = std::max(next, w.number + 1);
  for (uint32_t i = 0; i < oldNumbers.count; ++i) {
    uint32_t n = (*saved.newNumbers)[i];
    if (!n) n = saved.keepNumbers ? oldNumbers[i] : next++;
    numbers.Add(n);
  }
  TempBlockStore* store = nullptr;
  io::IoStream* scratch = nullptr;
  if (HRESULT hr = GetTempStore(&store); FAILED(hr)) return hr;
  if (HRESULT hr = GetScratchStream(&scratch); FAILED(hr)) return hr;
  XrefSection* section = XrefSection::Create(XrefSection::kInMemory, XrefSection::kNoFormat);
  if (!section) return kPdfOutOfMemory;
  section->document = this;
  KeptNumbers map{&oldNumbers, &numbers};
  PdfSerializer serializer(scratch);
  serializer.SetReferenceCallback(&KeptNumbers::Reference, &map);
  PdfObjectPtr sharedNull;
  ByteBuffer buffer;
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < oldNumbers.count && SUCCEEDED(hr); ++i) {
    if ((*saved.newNumbers)[i]) continue;
    XrefRecord* old = FindEntryInChain(head_, oldNumbers[i]);
    ObjectHolder* holder = old ? old->GetHolder() : nullptr;
    if (!holder) {
      hr = kPdfOutOfMemory;
      break;
    }
    PdfObject* object = holder->object;
    const bool wasLoaded = !object->IsNotLoaded();
    hr = holder->Load();
    if (FAILED(hr) && IsStopping(hr)) break;
    hr = S_OK;
    PdfObject* body = object;
    if (object->IsNotLoaded()) {
      // What cannot be read stays as null, as a save writes it.
      if (!sharedNull) sharedNull.Reset(PdfObject::NewNull());
      if (!sharedNull) {
        hr = kPdfOutOfMemory;
        break;
      }
      body = sharedNull.Get();
    }
    const uint32_t number = numbers[i];
    const uint32_t role = CarriedRole(old);
    XrefRecord* entry = XrefRecord::Create(section, number);
    if (!entry) {
      hr = kPdfOutOfMemory;
      break;
    }
    entry->type = kXrefInUse;
    entry->generation = 0;
    entry->flags = static_cast<uint8_t>(role);
    entry->offset = -1;
    if (io::Failed(scratch->Seek(io::kSeekSet, 0))) hr = kPdfInternalError;
    IStringCipher* strings = nullptr;
    if (SUCCEEDED(hr) && cipher) hr = GetObjectStringEncryptor(cipher, number, 0, role, body, &strings);
    serializer.SetStringCipher(strings);
    if (SUCCEEDED(hr)) {
      char head[40];
      const int n = std::snprintf(head, sizeof head, "%u 0 obj\n", number);
      hr = serializer.WriteRaw(head, static_cast<size_t>(n));
    }
    if (SUCCEEDED(hr) && body->RawType() == kPdfStream) {
      StreamCryptParams params;
      params.objectNumber = number;
      params.objectClass = role;
      hr = WriteStreamObject(serializer, cipher, params, body, buffer, nullptr);
    } else if (SUCCEEDED(hr)) {
      hr = serializer.WriteObject(body, false);
    }
    if (SUCCEEDED(hr)) hr = serializer.WriteRaw("\nendobj\n", 8);
    serializer.SetStringCipher(nullptr);
    if (strings) strings->Release();
    const int64_t length = scratch->GetPosition();
    int64_t record = -1;
    if (SUCCEEDED(hr) && length < 1) hr = kPdfInternalError;
    if (SUCCEEDED(hr)) hr = StoreBytes(scratch, length, &record);
    if (SUCCEEDED(hr)) {
      entry->offset = record;
      hr = section->Insert(entry);
      if (FAILED(hr)) store->Free(record);
    }
    if (FAILED(hr)) XrefRecord::Destroy(entry);
    if (!wasLoaded) TryUnload(holder);
  }
  scratch_->Reset(true, false);
  if (FAILED(hr)) {
    FreeKeptRecords(section, store);
    return hr;
  }
  *kept = section;
  return S_OK;
}

HRESULT PdfDocument::TrackObject(PdfObject* object) {
  ObjectHolder* holder = object && object->IsIndirectObject() ? object->Holder() : nullptr;
  if (!holder || !holder->entry || holder->entry->document != this) return kPdfInvalidArgument;
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (holder->flags & ObjectHolder::kTracked) return S_OK;
  if (!tracked_.Add(holder)) return kPdfOutOfMemory;
  holder->flags |= ObjectHolder::kTracked;
  return S_OK;
}

void PdfDocument::CompactTrackedHolders() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  uint32_t kept = 0;
  for (ObjectHolder* h : tracked_)
    if (h->flags & ObjectHolder::kTracked) tracked_[kept++] = h;
  tracked_.count = kept;
}

void PdfDocument::ForgetTrackedHolder(ObjectHolder* holder) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  holder->flags &= static_cast<uint8_t>(~ObjectHolder::kTracked);
  for (uint32_t i = tracked_.count; i-- > 0;) {
    if (tracked_[i] != holder) continue;
    std::memmove(tracked_.items + i, tracked_.items + i + 1, (tracked_.count - i - 1) * sizeof(ObjectHolder*));
    --tracked_.count;
    return;
  }
}

// Before a rebinding that keeps no unwritten objects: the discard hook sees the holders about to be let go
// of with the mark 2 (the written ones and those of the file an update goes on with 0).
HRESULT PdfDocument::RunDiscardHook(const SavedFileLayout& saved, XrefSection* keep) {
  MarkHolders(head_, nullptr, 0);
  MarkHolders(head_, keep, 2);
  if (saved.incremental) {
    for (const WrittenEntry& w : *saved.entries)
      if (XrefRecord* e = w.number ? HolderEntry(head_, w.number) : nullptr) e->holder->mark = 0;
  } else {
    for (uint32_t i = 0; i < saved.oldNumbers->count; ++i)
      if (XrefRecord* e = (*saved.newNumbers)[i] ? HolderEntry(head_, (*saved.oldNumbers)[i]) : nullptr)
        e->holder->mark = 0;
  }
  const HRESULT hr = saved.discardHook ? saved.discardHook->BeforeDiscard() : S_OK;
  MarkHolders(head_, nullptr, 0);
  return hr;
}

HRESULT PdfDocument::ReadSourceFromCopy() {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (!source_) return S_OK;
  auto* copy = new io::TempFileStream;
  if (!copy) return kPdfOutOfMemory;
  const int64_t size = source_->GetSize();
  int64_t copied = 0;
  io::Status s = copy->Create(u"wo", GetTempFolder(), false);
  if (!io::Failed(s)) s = copy->CopyFrom(source_, io::kSeekSet, 0, size, copied);
  if (!io::Failed(s) && copied != size) s = kSaveShortWrite;
  if (io::Failed(s)) {
    delete copy;
    return s;
  }
  // Read-only from now on, as every source is.
  copy->Seek(io::kSeekSet, 0);
  delete source_;
  source_ = copy;
  fileObjectsRead_ = false;
  fileObjectsChecked_ = false;
  return S_OK;
}

HRESULT PdfDocument::ContinueOnSavedFile(const SavedFileLayout& saved) {
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  io::Status cloned = io::kOk;
  io::IoStream* source = saved.output->Clone(&cloned);
  if (!source) return cloned == io::kOutOfMemory ? kPdfOutOfMemory : cloned;
  struct Owned {
    io::IoStream* stream;
    XrefSection* section;
    ~Owned() {
      delete stream;
      if (section) XrefSection::Destroy(section);
    }
  } owned{source, nullptr};

  XrefSection* section = nullptr;
  if (saved.entries->count > 0) {
    section = owned.section = XrefSection::Create(
        XrefSection::kFromFile, saved.xrefStream ? XrefSection::kXrefStream : XrefSection::kClassicTable);
    if (!section) return kPdfOutOfMemory;
    section->document = this;
    section->fileOffset = saved.base + saved.xrefOffset;
    section->trailer = saved.trailer;
    saved.trailer->AddRef();
    for (const WrittenEntry& w : *saved.entries) {
      if (w.number == 0) continue;
      XrefRecord* e = XrefRecord::Create(section, w.number);
      if (!e) return kPdfOutOfMemory;
      e->type = w.type;
      e->generation = w.generation;
      e->offset = w.type == kXrefInUse ? saved.base + w.offset : w.type == kXrefCompressed ? w.offset : 0;
      if (FAILED(section->Insert(e))) {
        XrefRecord::Destroy(e);
        return kPdfOutOfMemory;
      }
    }
  }

  XrefSection* keep = nullptr;  // the newest file section, which an update goes on
  if (saved.incremental) {
    for (XrefSection* s = head_; s && !keep; s = s->older)
      if (s->kind == XrefSection::kFromFile) keep = s;
  }
  if (!saved.keepUnwritten && (saved.discardHook || tracked_.count > 0))
    if (HRESULT hr = RunDiscardHook(saved, keep); FAILED(hr)) return hr;

  // Full save: the handler that will decrypt what the document reads from now on.
  StandardSecurityHandler* after = nullptr;
  struct Handler {
    StandardSecurityHandler*& h;
    ~Handler() {
      if (h) h->Release();
    }
  } afterHold{after};
  QKArray<uint32_t> keptNumbers;
  struct Kept {
    XrefSection* section;
    TempBlockStore* store;
    ~Kept() {
      if (section) FreeKeptRecords(section, store);
    }
  } kept{nullptr, store_};
  if (!saved.incremental) {
    if (saved.security && !(after = StandardSecurityHandler::From(saved.security))) return kPdfInvalidArgument;
    if (saveCompleted_) {
      if (after) after->Release();
      after = security_;
      if (after) after->AddRef();
    }
    if (saved.keepUnwritten) {
      if (HRESULT hr = KeepUnwrittenObjects(saved, after, keptNumbers, &kept.section); FAILED(hr)) return hr;
      kept.store = store_;
    }
    // Streams still reading from the old file take their data into memory first, and so do those whose
    // data in the store are encrypted for their old number; everything that can be dropped is dropped
    // (it loads again from the new file).
    const bool encrypted = security_ || after;
    for (uint32_t i = 0; i < saved.oldNumbers->count; ++i) {
      const bool stays = (*saved.newNumbers)[i] || kept.section;
      XrefRecord* old = stays ? FindEntryInChain(head_, (*saved.oldNumbers)[i]) : nullptr;
      if (old && old->holder)
        if (HRESULT hr = DetachFromOldFile(old->holder, encrypted); FAILED(hr)) return hr;
    }
  }

  // From here on nothing fails but the final bookkeeping, which only leaves the chain unflattened.
  if (section) {
    if (saved.incremental) {
      for (XrefRun* run : section->runs)
        for (XrefRecord* e : run->entries)
          if (e) MoveHolder(head_, e->Number(), e);
    } else {
      for (uint32_t i = 0; i < saved.oldNumbers->count; ++i)
        if (const uint32_t n = (*saved.newNumbers)[i])
          if (XrefRecord* e = section->FindEntry(n)) MoveHolder(head_, (*saved.oldNumbers)[i], e);
    }
  }
  if (kept.section) {
    for (uint32_t i = 0; i < saved.oldNumbers->count; ++i)
      if (!(*saved.newNumbers)[i])
        if (XrefRecord* e = kept.section->FindEntry(keptNumbers[i])) MoveHolder(head_, (*saved.oldNumbers)[i], e);
  }
  // Objects kept for the writer: the written ones are in the file now, and without kept objects every
  // other one is let go of.
  for (ObjectHolder* h : tracked_) {
    auto* e = static_cast<XrefRecord*>(h->entry);
    if (!saved.keepUnwritten || (section && e && e->section == section))
      h->flags &= static_cast<uint8_t>(~ObjectHolder::kTracked);
  }
  CompactTrackedHolders();
  if (section || !saved.incremental) {
    // The sections above the kept one (all of them after a full save) go, with the objects the save did
    // not write.
    XrefSection* above = head_ != keep ? head_ : nullptr;
    if (above) {
      XrefSection* last = above;
      while (last->older && last->older != keep) last = last->older;
      last->older = nullptr;
      ReleaseMovedHolders(above);
      XrefSection::Destroy(above);
    }
    flattened_ = nullptr;
    if (section) {
      section->older = keep;
      head_ = section;
      owned.section = nullptr;
    } else {
      head_ = keep;
    }
    loadedHead_ = head_;
    ForgetObjectStarts();
    if (section && saved.xrefStream) section->streamObjectNumber = (*saved.entries)[saved.entries->count - 1].number;
    // The objects kept in the store lie on top of the file, sharing its trailer.
    if (kept.section && kept.section->runs.count > 0) {
      kept.section->older = head_;
      kept.section->trailer = head_ ? head_->trailer : nullptr;
      if (kept.section->trailer) kept.section->trailer->AddRef();
      head_ = kept.section;
      kept.section = nullptr;
    }
    if (trailer_) trailer_->Release();
    trailer_ = head_ ? head_->trailer : nullptr;
    if (trailer_) trailer_->AddRef();
    ComputeMaxNumbers(head_);
    LinkShadowedEntries(head_);
    BuildLookupTable(&head_, &flattened_);
  }
  DropVanishedImports();

  delete source_;
  source_ = source;
  fileObjectsRead_ = false;
  fileObjectsChecked_ = false;
  owned.stream = nullptr;
  DiscardScan(scan_);
  damage_.store(0, std::memory_order_relaxed);
  newObjects_ = 0;
  chainIntact_ = true;
  if (!saved.incremental) {
    header_.offset = saved.base;
    char version[24];
    const int n = std::snprintf(version, sizeof version, "%u.%u", saved.version >> 16, saved.version & 0xFFFF);
    if (void* text = qk_malloc(n)) {
      std::memcpy(text, version, static_cast<size_t>(n));
      header_.versionText.Free();
      header_.versionText.buffer = text;
      header_.versionText.length = n;
    }
    header_.kind = kHeaderPdf;
    structure_ = (saved.xrefStream ? kStructureXrefStream : kStructureClassicTable) |
                 (saved.objectStreams ? kStructureCompressed : 0);
    // The trailer names the new Encrypt dictionary by number; the document reads it as its object.
    PdfObject* encrypt = trailer_ ? trailer_->FindEntry(PdfAtoms::Encrypt) : nullptr;
    if (encrypt && encrypt->RawType() == kPdfReference && encrypt->ObjectNumber() > 0) {
      PdfObjectPtr bound(GetObject(static_cast<uint32_t>(encrypt->ObjectNumber())));
      if (bound) trailer_->SetEntry(bound.Get(), PdfAtoms::Encrypt);
    }
    OnSaved(after);
  } else if (section) {
    structure_ |= kStructurePrev;
    MarkSpecialObjects();
  }
  // After OnSaved: the entries read back are decrypted with the new file's handler.
  if (section) RereadWrittenStreams(section);
  damage_.store(0, std::memory_order_relaxed);
  return S_OK;
}

}  // namespace qk::pdf
