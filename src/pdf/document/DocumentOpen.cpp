// Opening a document: header, startxref, the chain of sections, the /Size check and the trailers.
#include <algorithm>
#include <cstring>
#include <new>
#include <set>

#include "pdf/document/repair/FileScan.h"
#include "pdf/security/StandardSecurityHandler.h"

namespace qk::pdf {

namespace {

constexpr int64_t kHeaderWindow = 1024;
constexpr int64_t kTailWindow = 1024;

const uint8_t* FindBytes(const uint8_t* from, const uint8_t* to, const char* what) {
  const size_t n = std::strlen(what);
  if (to - from < static_cast<ptrdiff_t>(n)) return nullptr;
  const uint8_t* hit = std::search(from, to, what, what + n);
  return hit == to ? nullptr : hit;
}

// A Prev or XRefStm value as a 64-bit offset: integers as they are, reals truncated; false otherwise.
bool OffsetValue(PdfObject* o, int64_t& value) {
  if (!o || !o->Loaded()) return false;
  switch (o->RawType()) {
    case kPdfInteger:
    case kPdfInt64:
      value = o->Int64Value();
      return true;
    case kPdfReal: {
      const double d = o->RealValue();
      if (!(d > -9.2e18 && d < 9.2e18)) return false;
      value = static_cast<int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

// A standard security handler's dictionary as the scan parsed it: the handler named, O and U present.
bool IsStandardSecurityDictionary(PdfObject* o) {
  if (!o || o->RawType() != kPdfDictionary) return false;
  PdfObject* filter = o->FindEntry(PdfAtoms::Filter);
  return filter && filter->RawType() == kPdfName && filter->NameValue().Atom() == PdfAtoms::Standard &&
         o->FindEntry(PdfAtoms::O) && o->FindEntry(PdfAtoms::U);
}

bool DefinesNumber(XrefSection* from, uint32_t number, int64_t* largestOffset) {
  XrefWalk walk(from);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (s->FindEntry(number)) return true;
    if (largestOffset && s->fileOffset != XrefSection::kNoFileOffset)
      *largestOffset = std::max(*largestOffset, s->fileOffset);
  }
  return false;
}

}  // namespace

uint32_t IoErrorDamageFlag(HRESULT status) {
  const uint32_t s = static_cast<uint32_t>(status);
  if (!(s & 0x80000000u)) return 0;
  const uint32_t facility = (s >> 16) & 0x1FFu;
  return facility == 2 || facility == 511 ? kDamageSourceReadFailed : 0;
}

// The steps of an open, with the document's locks held by the caller.
class DocumentOpener {
 public:
  explicit DocumentOpener(PdfDocument* d) : doc_(d) {}

  HRESULT DetectHeader(bool strict);
  HRESULT ReadXrefChain();
  HRESULT CompleteTrailers(bool final);
  HRESULT Repair(bool skipPageTreeCheck, HRESULT& r);
  // The last completion found an Encrypt entry that names no security dictionary and none to stand for it.
  bool EncryptMissing() const { return encryptMissing_; }

 private:
  HRESULT LocateStartXref(int64_t& start);
  HRESULT FollowXrefChain(int64_t start);
  HRESULT CheckSizes();
  HRESULT CheckEmptySections();
  HRESULT MergeTrailers();
  HRESULT RecoverEncrypt(bool final);
  void BindReferences(PdfObject* container, XrefSection* section, bool final);
  PdfObject* BindOne(PdfObject* reference, XrefSection* section, bool final, bool& remove);
  // The lookups relative to a section while the trailers are bound (null outside).
  ChainLookup* chain_ = nullptr;

  PdfDocument* doc_;
  bool outOfMemory_ = false;  // a trailer reference could not be bound
  bool encryptMissing_ = false;
};

HRESULT DocumentOpener::DetectHeader(bool strict) {
  PdfHeaderInfo& h = doc_->header_;
  h.offset = -1;
  h.versionText.Free();
  h.kind = kHeaderNone;
  io::IoStream* source = doc_->source_;
  const int64_t size = source->GetSize();
  if (size <= 0) return kPdfInvalidFileFormat;
  const int64_t n = std::min(size, kHeaderWindow);
  uint8_t window[kHeaderWindow];
  int64_t got = 0;
  io::Status s = source->ReadAt(window, n, io::kSeekSet, 0, got);
  if (io::Failed(s)) return s;
  if (got < n) return kPdfInternalError;
  const uint8_t* begin = window;
  const uint8_t* end = window + n;
  HRESULT result = 0;
  const uint8_t* marker = nullptr;
  const uint8_t* text = nullptr;
  auto accept = [&](const char* what, uint32_t kind, HRESULT r) {
    const uint8_t* hit = FindBytes(begin, end, what);
    if (!hit || (strict && hit != begin) || end - hit < 8) return false;
    marker = hit;
    text = hit + 5;
    h.kind = kind;
    result = r;
    return true;
  };
  if (!accept("%PDF-", kHeaderPdf, 0) && !accept("%FDF-", kHeaderFdf, 1)) {
    const uint8_t* ps = FindBytes(begin, end, "%!PS-Adobe-");
    if (!ps || (strict && ps != begin)) return kPdfInvalidFileFormat;
    const uint8_t* pdf = FindBytes(ps + 11, end, "PDF-");
    if (!pdf || end - (pdf + 4) < 3) return kPdfInvalidFileFormat;
    marker = ps;
    text = pdf + 4;
    h.kind = kHeaderPostScript;
  }
  const uint8_t* stop = text;
  while (stop < end && *stop > 0x20) ++stop;
  if (stop > text) {
    h.versionText.buffer = qk_malloc(stop - text);
    if (!h.versionText.buffer) return kPdfOutOfMemory;
    std::memcpy(h.versionText.buffer, text, static_cast<size_t>(stop - text));
    h.versionText.length = stop - text;
  }
  h.offset = marker - begin;
  return result;
}

HRESULT DocumentOpener::LocateStartXref(int64_t& start) {
  io::IoStream* source = doc_->source_;
  const int64_t end = source->GetSize();
  if (Cancelled()) return kPdfCancelled;
  const int64_t n = std::min(end, kTailWindow);
  uint8_t tail[kTailWindow];
  int64_t got = 0;
  io::Status s = source->ReadAt(tail, n, io::kSeekSet, end - n, got);
  if (io::Failed(s)) return s;
  if (got < n) return io::kInternalError;
  FileTokenizer file(source);
  for (int64_t i = n - 1; i >= 8; --i) {
    if (tail[i] != 'f' || std::memcmp(tail + i - 8, "startxre", 8) != 0) continue;
    int32_t r = file.Seek(end - n + i + 1);
    if (r < 0 && IsStopping(r)) return r;
    if (r < 0) continue;
    Tokenizer& tk = file.tokenizer;
    r = tk.NextToken();
    if (r < 0 && IsStopping(r)) return r;
    if (r >= 0 && (tk.Kind() == kTokenInteger || tk.Kind() == kTokenInt64)) {
      const int64_t v = tk.Kind() == kTokenInt64 ? tk.Int64Value() : tk.IntValue();
      if (v >= 0) {
        start = v;
        return S_OK;
      }
    }
  }
  doc_->AddDamage(kDamageXrefNotFound);
  return kPdfXrefNotFound;
}

HRESULT DocumentOpener::FollowXrefChain(int64_t start) {
  struct Pending {
    int64_t offset;
    XrefSection** slot;
  };
  QKArray<Pending> queue;
  // A tree, not a sorted array: a chain of many updates each older than the last would insert at the
  // front every time.
  std::set<int64_t, std::less<int64_t>, QKAllocator<int64_t>> seen;
  const int64_t header = doc_->header_.offset > 0 ? doc_->header_.offset : 0;
  const int64_t size = doc_->SourceSize();
  if (!queue.Add({start + header, &doc_->head_})) return kPdfOutOfMemory;
  HRESULT result = S_OK;
  auto enqueue = [&](PdfObject* value, XrefSection** slot) {
    int64_t v = 0;
    if (!OffsetValue(value, v)) return true;
    if (v >= 0) v += header;
    // A link outside the file is ignored: the older sections are then missing.
    if (v < 0 || v >= size) return true;
    return queue.Add({v, slot});
  };
  for (uint32_t head = 0; head < queue.count; ++head) {
    const Pending item = queue[head];
    if (item.offset < 0 || item.offset >= size) {
      result = kPdfXrefNotFound;
      doc_->AddDamage(kDamageXrefNotFound);
      continue;
    }
    try {
      if (!seen.insert(item.offset).second) continue;  // a loop ends here
    } catch (const std::bad_alloc&) {
      return kPdfOutOfMemory;
    }
    if (Cancelled()) return kPdfCancelled;
    XrefSection* section = nullptr;
    HRESULT hr = ReadXrefTableSection(doc_, item.offset, &section);
    if (IsStopping(hr)) {
      XrefSection::Destroy(section);
      return hr;
    }
    if (FAILED(hr)) {
      XrefSection::Destroy(section);
      if (result == S_OK) result = ToWarningStatus(hr);
      doc_->AddDamage(kDamageXrefNotFound);
      continue;
    }
    if (!section) continue;
    *item.slot = section;
    PdfObject* trailer = section->trailer;
    if (!trailer) {
      doc_->AddDamage(kDamageXrefDamaged);
      continue;
    }
    if (trailer->RawType() != kPdfDictionary) continue;
    if (PdfObject* prev = trailer->FindEntry(PdfAtoms::Prev)) {
      doc_->AddStructure(kStructurePrev);
      if (!enqueue(prev, &section->older)) return kPdfOutOfMemory;
    }
    if (section->format == XrefSection::kClassicTable) {
      if (PdfObject* stm = trailer->FindEntry(PdfAtoms::XRefStm)) {
        doc_->AddStructure(kStructureXrefStm);
        if (!enqueue(stm, &section->companion)) return kPdfOutOfMemory;
      }
    }
  }
  return result;
}

// A classic section of no rows says that its revision defines no object (an update of the trailer
// alone), or that the stream its XRefStm names lists them. Where its revision (from the section before
// it, or the file's start, up to it) holds a header whose number the chain places in an older revision
// or nowhere, the rows were lost and the chain misses that object: the file is damaged.
HRESULT DocumentOpener::CheckEmptySections() {
  const int64_t header = doc_->header_.offset > 0 ? doc_->header_.offset : 0;
  XrefWalk walk(doc_->head_);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (s->kind != XrefSection::kFromFile || s->format != XrefSection::kClassicTable || s->fileOffset <= 0) continue;
    bool rows = false;
    for (const XrefRun* run : s->runs) rows = rows || run->entries.count > 0;
    if (rows) continue;
    int64_t from = 0;
    int64_t prev = 0;
    PdfObject* link = s->trailer ? s->trailer->FindEntry(PdfAtoms::Prev) : nullptr;
    if (link && OffsetValue(link, prev) && prev >= 0 && prev + header < s->fileOffset) from = prev + header;
    bool missed = false;
    // Each object of the revision is the chain's where the header stands, or listed by a section of this
    // revision (a hybrid file's stream) or a later one.
    const int32_t r = ForEachObjectHeader(doc_, from, s->fileOffset, [&](uint32_t number, int64_t position) {
      // The section before, a cross-reference stream, is its own revision's.
      if (position == from && from > 0) return true;
      const XrefRecord* e = FindEntryInChain(doc_->head_, number);
      missed = !e || (!(e->type == kXrefInUse && e->offset == position) &&
                      (!e->section || e->section->fileOffset == XrefSection::kNoFileOffset ||
                       e->section->fileOffset <= from));
      return !missed;
    });
    if (r < 0) return r;
    if (missed) {
      doc_->AddDamage(kDamageXrefDamaged);
      return S_OK;
    }
  }
  return walk.Failed() ? kPdfOutOfMemory : S_OK;
}

HRESULT DocumentOpener::CheckSizes() {
  HRESULT result = S_OK;
  for (XrefSection* s = doc_->loadedHead_; s; s = s->older) {
    PdfObject* trailer = s == doc_->loadedHead_ ? doc_->trailer_ : s->trailer;
    if (!trailer || trailer->RawType() != kPdfDictionary) continue;
    int64_t size = -1;
    if (PdfObject* o = trailer->FindEntry(PdfAtoms::Size)) {
      if (!o->IsNotLoaded() && (o->RawType() == kPdfInteger || o->RawType() == kPdfInt64)) size = o->Int64Value();
    }
    const int64_t expected = int64_t{s->maxObjectNumber} + 1;
    PdfObject* index = s->trailer ? s->trailer->FindEntry(PdfAtoms::Index) : nullptr;
    const bool strict = s->format == XrefSection::kClassicTable || !index || index->RawType() != kPdfArray;
    if (size == expected) continue;
    if (size == -1 || (strict && size > expected)) {
      doc_->AddDamage(kDamageXrefDamaged);
      return kPdfXrefInvalid;
    }
    doc_->AddDamage(kDamageXrefInconsistent);
    result = kPdfXrefInvalidWarning;
  }
  return result;
}

HRESULT DocumentOpener::ReadXrefChain() {
  int64_t start = 0;
  HRESULT r = LocateStartXref(start);
  if (SUCCEEDED(r)) r = FollowXrefChain(start);
  if (IsStopping(r)) return r;
  if (r == kPdfXrefNotFound || !doc_->head_) {
    FreeSectionTree(&doc_->head_);
    if (doc_->trailer_) doc_->trailer_->Release();
    doc_->trailer_ = nullptr;
    doc_->AddDamage(kDamageXrefNotFound);
    if (SUCCEEDED(r)) r = (r & 0xFFFF) ? static_cast<HRESULT>(0x80000000u | (static_cast<uint32_t>(r) & 0x3FFFFFFFu))
                                       : kPdfXrefNotFound;
    return r;
  }
  doc_->loadedHead_ = doc_->head_;
  doc_->ForgetObjectStarts();
  DropFreeEntriesHiddenByCompanions(doc_->head_);
  if (!ComputeMaxNumbers(doc_->head_) || !LinkShadowedEntries(doc_->head_)) return kPdfOutOfMemory;
  if (const HRESULT empty = CheckEmptySections(); IsStopping(empty)) return empty;
  // A chain that cannot be flattened still works, only slower.
  BuildLookupTable(&doc_->head_, &doc_->flattened_);
  if (FAILED(r)) return r;
  if (Cancelled()) return kPdfCancelled;
  if (!doc_->trailer_) {
    doc_->AddDamage(kDamageXrefDamaged);
    return kPdfXrefNotFound;
  }
  HRESULT sizes = CheckSizes();
  if (FAILED(sizes)) return sizes;
  return CompleteTrailers(true);
}

PdfObject* DocumentOpener::BindOne(PdfObject* reference, XrefSection* section, bool final, bool& remove) {
  remove = false;
  const uint32_t number = static_cast<uint32_t>(reference->ObjectNumber());
  doc_->NoteNamedNumber(number);
  XrefRecord* entry = FindEntryInChain(doc_->head_, number);
  if (!entry) {
    if (!final) return nullptr;
    doc_->AddDamage(kDamageTrailerRefMissing);
    PdfObject* null = PdfObject::NewNull();
    remove = null == nullptr;
    outOfMemory_ = outOfMemory_ || remove;
    return null;
  }
  int64_t largest = XrefSection::kNoFileOffset;
  const bool defined = chain_ ? chain_->Find(section, number) != nullptr : DefinesNumber(section, number, &largest);
  if (!defined && chain_) largest = chain_->LargestOffset(section);
  if (!defined) {
    bool found = false;
    if (largest > 0) {
      XrefWalk walk(doc_->head_);
      for (XrefSection* s = walk.Next(); s && !found; s = walk.Next())
        found = s->fileOffset != XrefSection::kNoFileOffset && s->fileOffset < largest && s->FindEntry(number);
    }
    if (!found) doc_->AddDamage(kDamageTrailerRefForeign);
  }
  ObjectHolder* holder = entry->GetHolder();
  if (!holder) {
    remove = true;
    outOfMemory_ = true;
    return nullptr;
  }
  holder->object->AddRef();
  return holder->object;
}

void DocumentOpener::BindReferences(PdfObject* root, XrefSection* section, bool final) {
  QKArray<PdfObject*> pending;
  if (!pending.Add(root)) return;
  while (pending.count > 0) {
    PdfObject* container = pending[--pending.count];
    if (StreamData* st = container->Stream()) container = st->dictionary;
    if (!container) continue;
    auto visit = [&](PdfObject* value, bool& remove) -> PdfObject* {
      remove = false;
      if (value->RawType() == kPdfReference && !value->Holder()) return BindOne(value, section, final, remove);
      if (value->IsDirect() && (value->RawType() == kPdfArray || value->RawType() == kPdfDictionary ||
                                value->RawType() == kPdfStream))
        pending.Add(value);
      return nullptr;
    };
    if (PdfDictData* d = container->DictData()) {
      for (uint32_t i = d->entries.count; i-- > 0;) {
        bool remove = false;
        PdfObject* bound = visit(d->entries.items[i].value, remove);
        if (bound) {
          PdfObject* old = d->entries.items[i].value;
          d->entries.items[i].value = bound;
          PdfObject::DetachAndRelease(old);
        } else if (remove) {
          d->RemoveAt(i);
        }
      }
    } else if (PdfArrayData* a = container->ArrayData()) {
      for (uint32_t i = a->count; i-- > 0;) {
        bool remove = false;
        PdfObject* bound = visit(a->items[i], remove);
        if (bound) {
          PdfObject* old = a->items[i];
          a->items[i] = bound;
          PdfObject::DetachAndRelease(old);
        } else if (remove) {
          container->RemoveItemAt(i);
        }
      }
    }
  }
}

HRESULT DocumentOpener::MergeTrailers() {
  PdfObject* merged = doc_->trailer_;
  if (!doc_->head_) return kPdfXrefNotFound;
  if (!merged || merged->RawType() != kPdfDictionary) return kPdfXrefInvalid;
  bool needRoot = !merged->FindEntry(PdfAtoms::Root);
  bool needInfo = !merged->FindEntry(PdfAtoms::Info);
  bool needId = merged->FindEntry(PdfAtoms::Encrypt) && !merged->FindEntry(PdfAtoms::ID);
  if (needRoot || needId) doc_->AddDamage(kDamageTrailerIncomplete);
  XrefWalk walk(doc_->head_);
  for (XrefSection* s = walk.Next(); s && (needRoot || needInfo || needId); s = walk.Next()) {
    PdfObject* t = s->trailer;
    if (!t || t == merged || t->RawType() != kPdfDictionary) continue;
    auto take = [&](PdfAtom key, bool& need) {
      if (!need) return true;
      PdfObject* v = t->FindEntry(key);
      if (!v) return true;
      PdfObject* copy = CloneObject(v, false);
      if (!copy) return false;
      const bool stored = merged->SetEntryTake(key, copy);
      need = !stored;
      return stored;
    };
    if (!take(PdfAtoms::Root, needRoot) || !take(PdfAtoms::Info, needInfo) || !take(PdfAtoms::ID, needId))
      return kPdfOutOfMemory;
  }
  if (walk.Failed()) return kPdfOutOfMemory;
  if (needRoot) {
    doc_->AddDamage(kDamageRootMissing);
    return kPdfXrefInvalid;
  }
  // A Root whose entry holds no object (free, at offset 0, or gone) leaves the chain without the catalog the
  // file may still hold: the tables are damaged (zeroed rows read as free ones), and the scan decides.
  PdfObject* root = merged->FindEntry(PdfAtoms::Root);
  if (root->Holder() && root->ObjectNumber() > 0) {
    const XrefRecord* entry = FindEntryInChain(doc_->head_, static_cast<uint32_t>(root->ObjectNumber()));
    if (!entry || entry->type == kXrefFree || (entry->type == kXrefInUse && entry->offset <= 0))
      doc_->AddDamage(kDamageRootMissing);
  }
  return S_OK;
}

// A trailer whose Encrypt entry names no security dictionary, or a rebuilt one without it, while the file holds
// a standard security dictionary: that dictionary becomes the Encrypt entry, since the file's strings and
// streams would otherwise be handed out as plain data. An Encrypt entry that names nothing and has no
// such dictionary to stand for it fails the open.
HRESULT DocumentOpener::RecoverEncrypt(bool final) {
  encryptMissing_ = false;
  PdfObject* trailer = doc_->trailer_;
  if (!trailer || doc_->fdf_) return S_OK;
  PdfObject* encrypt = trailer->FindEntry(PdfAtoms::Encrypt);
  const bool rebuilt = doc_->loadedHead_ && doc_->loadedHead_->kind == XrefSection::kRebuilt;
  if (!encrypt && !rebuilt) return S_OK;
  if (encrypt) {
    if (encrypt->Holder() && encrypt->IsNotLoaded()) {
      const HRESULT loaded = encrypt->Holder()->Load();
      if (IsStopping(loaded)) return loaded;
    }
    // A dictionary that names a handler stands; any other value (a stream's dictionary too) is no Encrypt.
    if (encrypt->Loaded() && encrypt->RawType() == kPdfDictionary && encrypt->FindEntry(PdfAtoms::Filter)) return S_OK;
  }
  DocumentRepair repair(doc_);
  const HRESULT scanned = repair.EnsureScan();
  if (FAILED(scanned)) return scanned;
  const FileScan& scan = *doc_->scan_;
  const ScanRecord* found = nullptr;
  for (uint32_t i = scan.Count(); i-- > 0 && !found;) {
    const ScanRecord* r = scan.At(i);
    if ((r->type == kScanObject || r->type == kScanNoEndObj) && IsStandardSecurityDictionary(r->object)) found = r;
  }
  if (!found) {
    encryptMissing_ = encrypt != nullptr;
    return S_OK;
  }
  // The object itself when the table places it where the scan found it, else a copy in the trailer.
  const XrefRecord* entry = FindEntryInChain(doc_->head_, found->objectNumber);
  PdfObject* value = entry && entry->type == kXrefInUse && entry->offset == found->position
                         ? PdfObject::NewReference(static_cast<int32_t>(found->objectNumber), found->generation)
                         : CloneObject(found->object, false);
  if (!value || !trailer->SetEntryTake(PdfAtoms::Encrypt, value)) return kPdfOutOfMemory;
  doc_->AddDamage(kDamageTrailerIncomplete);
  BindReferences(trailer, doc_->loadedHead_, final);
  return outOfMemory_ ? kPdfOutOfMemory : S_OK;
}

HRESULT DocumentOpener::CompleteTrailers(bool final) {
  ChainLookup lookup;
  chain_ = &lookup;
  XrefWalk walk(doc_->head_);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (s->kind == XrefSection::kFlattened) continue;  // shares the newest section's trailer
    if (s->trailer && s->trailer->IsDirect()) BindReferences(s->trailer, s, final);
  }
  if (!walk.Failed() && doc_->head_ && doc_->trailer_ && doc_->trailer_->IsDirect())
    BindReferences(doc_->trailer_, doc_->loadedHead_, final);
  chain_ = nullptr;
  if (walk.Failed()) return kPdfOutOfMemory;
  if (!doc_->head_ || !doc_->trailer_) return kPdfXrefNotFound;
  // A dropped reference (Encrypt above all) would change what the file means.
  if (outOfMemory_) return kPdfOutOfMemory;
  HRESULT hr = MergeTrailers();
  if (IsStopping(hr)) return hr;
  // The Encrypt entry is read even when no trailer names a Root: a file read as plain would hand out its
  // ciphertext as data, and a save would write it so.
  if (doc_->trailer_) {
    HRESULT encrypt = RecoverEncrypt(final);
    if (FAILED(encrypt)) return encrypt;
    encrypt = doc_->ReadEncryptSettings(doc_->trailer_->FindEntry(PdfAtoms::Encrypt));
    if (FAILED(encrypt)) return encrypt;
  }
  if (FAILED(hr)) return hr;
  if (!ComputeMaxNumbers(doc_->head_)) return kPdfOutOfMemory;
  if (final) doc_->MarkSpecialObjects();
  if (Cancelled()) return kPdfCancelled;
  return S_OK;
}

// The chain is damaged: validate it against a scan of the whole file, and rebuild the table from the
// scan when it does not agree. A failure here fails the open; findings only set damage flags.
HRESULT DocumentOpener::Repair(bool skipPageTreeCheck, HRESULT& r) {
  if (IsStopping(r)) return r;
  DocumentRepair repair(doc_);
  HRESULT hr = repair.EnsureScan();
  if (FAILED(hr)) return hr;
  uint32_t found = doc_->DamageFlags();
  bool rebuild = !doc_->head_ || !doc_->trailer_;
  if (!rebuild) {
    doc_->damage_.store(0, std::memory_order_relaxed);
    // Objects loaded from the damaged chain load again on demand.
    XrefWalk walk(doc_->head_);
    for (XrefSection* s = walk.Next(); s; s = walk.Next())
      for (XrefRun* run : s->runs)
        for (XrefRecord* e : run->entries)
          if (e && e->holder && !e->holder->object->IsNotLoaded()) e->holder->object->ClearValue();
    const HRESULT v = repair.ValidateChain();
    if (FAILED(v)) return v;
    rebuild = v == 2;
    if (!rebuild && !skipPageTreeCheck) {
      hr = repair.CheckPageTree();
      if (IsStopping(hr)) return hr;
      rebuild = FAILED(hr);
    }
    rebuild = rebuild || (doc_->DamageFlags() & kDamageMask) != 0;
    if (!rebuild) {
      doc_->scan_->ReleaseRebuildData();
      if (v == 1) found = (found & ~kDamageObjectOffsetWrong) | kDamageXrefDamaged;
      // The file holds no object the chain lacks: a trailer reference the chain cannot resolve names
      // nothing, and reads as null as any dangling reference does.
      found &= ~kDamageTrailerRefMissing;
      doc_->damage_.store((found & ~kDamageUnpackObjectStreams) | kDamageHandled, std::memory_order_relaxed);
      r = CompleteTrailers(true);
      return IsStopping(r) ? r : S_OK;
    }
  }
  doc_->flattened_ = nullptr;
  FreeSectionTree(&doc_->head_);
  doc_->loadedHead_ = nullptr;
  if (doc_->trailer_) doc_->trailer_->Release();
  doc_->trailer_ = nullptr;
  doc_->damage_.store(doc_->fdf_ ? 0 : found, std::memory_order_relaxed);
  if (doc_->scan_->Count() == 0) return kPdfInvalidFileFormat;
  XrefSection* section = XrefSection::Create(XrefSection::kRebuilt, XrefSection::kRebuiltFormat);
  if (!section) return kPdfOutOfMemory;
  section->document = doc_;
  doc_->head_ = doc_->loadedHead_ = section;
  doc_->ForgetObjectStarts();
  PdfObject* trailer = nullptr;
  bool objectStreams = false;
  hr = repair.Rebuild(section, &trailer, objectStreams);
  doc_->scan_->ReleaseRebuildData();
  doc_->ForgetObjectStarts();
  if (FAILED(hr)) return hr;
  section->trailer = trailer;
  trailer->AddRef();
  doc_->trailer_ = trailer;
  if (objectStreams) doc_->AddDamage(kDamageUnpackObjectStreams);
  BuildLookupTable(&doc_->head_, &doc_->flattened_);
  hr = CompleteTrailers(false);
  r = S_OK;
  return IsStopping(hr) ? hr : S_OK;
}

HRESULT PdfDocument::Open(io::IoStream* source, OpenOptions& options) {
  if (!source) return kPdfInvalidArgument;
  ExclusiveAccess exclusive(accessLock_);
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  CloseFile();
  options.headerFound = 0;
  fdf_ = false;
  io::Status cloned = 0;
  source_ = source->Clone(&cloned);
  if (!source_) return io::Failed(cloned) ? cloned : kPdfOutOfMemory;
  openMode_ = options.mode;
  securityOptions_ = options.securityOptions;
  // The repair scan may need the password before the handler is bound.
  openPassword_ = options.password;
  reopenOptions_ = options;
  reopenOptions_.progress = nullptr;
  reopenOptions_.password = nullptr;
  struct PasswordHold {
    const char16_t*& password;
    ~PasswordHold() { password = nullptr; }
  } passwordHold{openPassword_};
  ScopedProgress progress(options.progress);

  DocumentOpener opener(this);
  HRESULT r = opener.DetectHeader(options.strictHeader != 0);
  if (FAILED(r)) return r;
  if (Cancelled()) return kPdfCancelled;
  options.headerFound = 1;
  fdf_ = r == 1;

  r = opener.ReadXrefChain();
  DocumentRepair repair(this);
  if (openMode_ == 3 && SUCCEEDED(r)) r = repair.VerifyXrefChain();
  if (IsStopping(r)) return r;
  if ((DamageFlags() & kDamageMask) == 0 && !options.skipPageTreeCheck && !fdf_) {
    r = repair.CheckPageTree();
    if (IsStopping(r)) return r;
    if (FAILED(r)) r = ToWarningStatus(r);
  }
  const uint32_t damage = DamageFlags();
  if ((damage & kDamageMask) != 0 && !(damage & kDamageHandled)) {
    HRESULT repaired = opener.Repair(options.skipPageTreeCheck != 0, r);
    if (FAILED(repaired)) return repaired;
  } else {
    if (header_.offset != 0) AddDamage(kDamageHeaderNotAtStart | kDamageHandled);
    chainIntact_ = true;
    if (FAILED(r)) return r;
  }

  if (DamageFlags() & kDamageMask) AddDamage(kDamageHandled);
  if (opener.EncryptMissing()) return kInvalidEncryptDictionary;
  if (openMode_ == 3) DiscardScan(scan_);
  if (decryption_.hasEncrypt) {
    loadState_ = kLoadStatePassword;
    // A wrong password or an Encrypt dictionary the handler refuses is no failure of the open: the
    // document waits, and CheckPassword tells why.
    r = CheckPassword(options.password, false);
    return IsStopping(r) ? r : S_OK;
  }
  loadState_ = kLoadStateReady;
  // Findings of these steps are recorded as damage; only a stopping failure fails the open.
  HRESULT finish = S_OK;
  if (DamageFlags() & kDamageUnpackObjectStreams) {
    finish = repair.UnpackAllObjectStreams();
    ForgetObjectStarts();
    if (IsStopping(finish)) return finish;
    damage_.fetch_and(~kDamageUnpackObjectStreams, std::memory_order_relaxed);
  }
  finish = opener.CompleteTrailers(true);
  if (IsStopping(finish)) return finish;
  // A repaired file's scan has done its work unless a load must still see where a value ran over later
  // objects. An entry gets its object when it is first asked for (XrefRecord::GetHolder), not here: a
  // million objects nobody touches would take a holder and an object each.
  if (scan_ && !chainIntact_ && !scan_->AnyCut()) DiscardScan(scan_);
  if (loadedHead_ && loadedHead_->kind == XrefSection::kRebuilt && !fdf_) {
    // A table rebuilt without any catalog (not even inside the object streams, now unpacked) is no
    // usable document: the open fails rather than answer success with nothing to show.
    PdfObject* catalog = nullptr;
    const HRESULT found = GetCatalog(false, &catalog);
    if (catalog) catalog->Release();
    if (IsStopping(found)) return found;
    if (FAILED(found)) return kPdfNoRootOrInfo;
  }
  return S_OK;
}

HRESULT PdfDocument::FinishOpen() {
  ExclusiveAccess exclusive(accessLock_);
  std::lock_guard<DocumentCriticalSection> critical(critical_);
  if (loadState_ != kLoadStatePassword) return S_OK;
  loadState_ = kLoadStateReady;
  DocumentOpener opener(this);
  if (DamageFlags() & kDamageUnpackObjectStreams) {
    HRESULT unpacked = DocumentRepair(this).UnpackAllObjectStreams();
    damage_.fetch_and(~kDamageUnpackObjectStreams, std::memory_order_relaxed);
    if (IsStopping(unpacked)) {
      loadState_ = kLoadStatePassword;
      return unpacked;
    }
  }
  HRESULT hr = opener.CompleteTrailers(true);
  if (SUCCEEDED(hr)) hr = MarkMetadata();
  if (!IsStopping(hr)) return S_OK;
  loadState_ = kLoadStatePassword;
  return hr;
}

}  // namespace qk::pdf
