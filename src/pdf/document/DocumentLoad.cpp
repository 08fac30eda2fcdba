// Loading indirect objects on first touch: objects at a file offset, stream ranges with their Length
// checked, and the members of object streams.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "pdf/document/DocumentByteSources.h"
#include "pdf/document/repair/FileScan.h"
#include "pdf/document/StoreRecordStream.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/parser/Lexical.h"
#include "pdf/security/StandardSecurityHandler.h"

namespace qk::pdf {

namespace {

constexpr uint32_t kSearchBlock = 4096;
constexpr uint32_t kHeaderCheckWindow = 64;
constexpr uint32_t kLoadStateMask = 0x30;

uint8_t LoadStateOf(const XrefRecord* e) { return e->flags & kLoadStateMask; }
void SetLoadState(XrefRecord* e, uint8_t state) {
  e->flags = static_cast<uint8_t>((e->flags & ~kLoadStateMask) | state);
}
// An object read with a correction differs from its bytes in the file: it counts as changed, so that an
// update writes it instead of leaving the damaged text in front of the appended section.
void MarkCorrected(XrefRecord* e) {
  SetLoadState(e, kEntryCorrected);
  if (e->holder) e->holder->flags |= kHolderChanged | ObjectHolder::kModified;
}
bool IsFileSection(const XrefSection* s) {
  return s && (s->kind == XrefSection::kFromFile || s->kind == XrefSection::kFlattened ||
               s->kind == XrefSection::kRebuilt);
}
XrefRecord* Current(XrefRecord* e) {
  while (e && (e->flags & kXrefUseShadowed) && e->shadowed) e = e->shadowed;
  return e;
}

// Gives an indirect object null as its loaded value. Nobody changed it: an update must not write the
// null over the bytes in the file, which another reader may still read.
void LoadAsNull(PdfObject* o) {
  ObjectHolder* h = o->Holder();
  const uint8_t modified = h ? h->flags & ObjectHolder::kModified : 0;
  o->ClearValue();
  o->SetType(kPdfNull, nullptr);
  o->MarkLoaded();
  if (h) h->flags = static_cast<uint8_t>((h->flags & ~ObjectHolder::kModified) | modified);
}

// Puts a parsed value into the holder's object; readers may use it from then on.
void Install(PdfObject* o, PdfObject* value) {
  o->TakeParsedValue(value);
  o->MarkLoaded();
}

}  // namespace

// Where a stream's stored bytes are in the file.
struct StreamRange {
  bool isStream = false;
  int64_t start = 0;
  int64_t length = 0;
};

// The loading steps, run under the document's critical section.
class ObjectLoader {
 public:
  explicit ObjectLoader(PdfDocument* d) : doc_(d) {}

  HRESULT Load(XrefRecord* entry);
  // A stream entry's dictionary (decrypted) and data range, read afresh; nothing is installed.
  HRESULT ReadStreamEntry(XrefRecord* entry, PdfObjectPtr& dictionary, StreamRange& range) {
    HRESULT hr = ReadObjectAt(entry, dictionary, range);
    if (SUCCEEDED(hr) && (!dictionary || !range.isStream)) hr = kPdfInvalidObjectStructure;
    if (SUCCEEDED(hr)) hr = doc_->DecryptLoadedObject(entry, dictionary.Get());
    return hr;
  }

 private:
  HRESULT ReadObjectAt(XrefRecord* entry, PdfObjectPtr& value, StreamRange& range);
  HRESULT ReadStream(XrefRecord* entry, FileTokenizer& file, PdfObject* dictionary, StreamRange& range,
                     uint32_t& damage);
  HRESULT ReadStreamLength(XrefRecord* entry, PdfObject* dictionary, int64_t dataStart, bool& searchNeeded,
                           int64_t& length);
  // unmeasured: no Length gives the data's size (none, or none that resolves to a number).
  HRESULT FindEndstream(int64_t dataStart, bool unmeasured, int64_t& length);
  // How far a search for "endstream" may go from dataStart: up to the next object header the loaded
  // chain places; -1 when memory runs out.
  int64_t StreamSearchLimit(int64_t dataStart);
  bool BuildObjectStarts();
  HRESULT CheckObjectHeaderAt(int64_t offset, uint32_t number, uint16_t generation);
  HRESULT LoadCompressed(XrefRecord* entry, PdfObject* target);
  HRESULT LoadFromStore(XrefRecord* entry, PdfObject* target);
  void MarkFailed(XrefRecord* entry, uint32_t damage);
  // The document's kept tokenizer over its file, or a new one while that one is in use (a load within a
  // load); null when memory runs out. GiveBack keeps it for the next load, or frees it.
  FileTokenizer* TakeTokenizer();
  void GiveBack(FileTokenizer* file);
  // Whether the scan found that the object at the entry's offset took in later objects with a string
  // left open, and its value, read up to valueEnd, does so again. Only an entry the scan placed reads
  // so: a table's own entry that is right reads the object as the table gives it, whether or not a
  // scan was made for another object first.
  bool RunsOverLaterObjects(const XrefRecord* entry, int64_t valueEnd) const {
    if (entry->section->kind != XrefSection::kRebuilt && !entry->placedByScan) return false;
    const FileScan* scan = doc_->scan_;
    const int32_t i = scan && scan->AnyCut() ? scan->FindRecordByPosition(entry->offset) : -1;
    const ScanRecord* r = i >= 0 ? scan->At(static_cast<uint32_t>(i)) : nullptr;
    return r && r->cut && r->objectNumber == entry->Number() && valueEnd > r->end;
  }

  PdfDocument* doc_;
};

FileTokenizer* ObjectLoader::TakeTokenizer() {
  FileTokenizer* file = doc_->loadTokenizer_;
  if (file) {
    doc_->loadTokenizer_ = nullptr;
    return file;
  }
  void* block = qk_malloc(sizeof(FileTokenizer));
  return block ? new (block) FileTokenizer(doc_) : nullptr;
}

void ObjectLoader::GiveBack(FileTokenizer* file) {
  file->tokenizer.Recycle();
  if (doc_->loadTokenizer_) {
    file->~FileTokenizer();
    qk_free(file);
  } else {
    doc_->loadTokenizer_ = file;
  }
}

void PdfDocument::FreeLoadTokenizer() {
  if (!loadTokenizer_) return;
  loadTokenizer_->~FileTokenizer();
  qk_free(loadTokenizer_);
  loadTokenizer_ = nullptr;
}

void ObjectLoader::MarkFailed(XrefRecord* entry, uint32_t damage) {
  if (LoadStateOf(entry) == kEntryLoaded) damage |= kDamageSourceUnreadable;
  SetLoadState(entry, kEntryLoadFailed);
  doc_->AddDamage(damage);
}

HRESULT ObjectLoader::Load(XrefRecord* entry) {
  ObjectHolder* holder = entry->GetHolder();
  if (!holder) return kPdfOutOfMemory;
  PdfObject* o = holder->object;
  if (!o->IsNotLoaded()) return S_OK;
  if (holder->flags & kHolderLoading) return kPdfCycleLoad;
  // Before the password the strings and streams cannot be decrypted: the object waits, not loaded.
  if (doc_->security_ && !doc_->security_->Params().keyReady) return kSecurityNotReady;
  holder->flags |= kHolderLoading;
  struct ClearMark {
    ObjectHolder* h;
    ~ClearMark() { h->flags &= static_cast<uint8_t>(~kHolderLoading); }
  } clearMark{holder};

  XrefRecord* e = Current(entry);
  if (e->type == kXrefFree) {
    LoadAsNull(o);
    return S_OK;
  }
  if (LoadStateOf(e) == kEntryLoadFailed) {
    LoadAsNull(o);
    return kPdfInvalidObjectStructure;
  }
  if (e->type == kXrefCompressed) return LoadCompressed(e, o);
  if (!IsFileSection(e->section) && e->offset > 0) return LoadFromStore(e, o);
  if (e->offset == 0 && IsFileSection(e->section)) {
    LoadAsNull(o);
    return S_OK;
  }
  PdfObjectPtr value;
  StreamRange range;
  HRESULT hr = ReadObjectAt(e, value, range);
  // Stopped (cancelled, or memory ran out): the object stays not loaded, to load on a later touch.
  if (IsStopping(hr)) return hr;
  if (FAILED(hr) || !value) {
    LoadAsNull(o);
    return FAILED(hr) ? hr : S_OK;
  }
  hr = doc_->DecryptLoadedObject(e, value.Get());
  if (FAILED(hr)) return hr;
  if (!range.isStream) {
    Install(o, value.Get());
    return hr;
  }
  // A stream keeps only the range of its data; the dictionary becomes the stream's.
  if (!SetStreamData(o, value.Get(), range.start, range.length, nullptr)) {
    // Memory ran out: as for a stopped read, the object stays not loaded (and bodiless), to load on a
    // later touch.
    return kPdfOutOfMemory;
  }
  o->MarkLoaded();
  return hr;
}

void PdfDocument::PrefetchObjects(const uint32_t* numbers, uint32_t n) {
  if (!source_) return;
  int64_t offsets[kPrefetchMost];
  uint32_t count = 0;
  for (uint32_t i = 0; i < n && count < kPrefetchMost; ++i) {
    XrefRecord* e = Current(numbers[i] ? FindEntryInChain(head_, numbers[i]) : nullptr);
    if (!e || e->type != kXrefInUse || e->offset <= 0 || !IsFileSection(e->section)) continue;
    if (e->holder && !e->holder->object->IsNotLoaded()) continue;
    offsets[count++] = e->offset;
  }
  // What the first read of an object's text takes.
  source_->Prefetch(offsets, count, DocumentFileByteSource::kFirstRead);
}

HRESULT ObjectLoader::ReadObjectAt(XrefRecord* entry, PdfObjectPtr& value, StreamRange& range) {
  value.Reset();
  const uint8_t before = LoadStateOf(entry);
  uint32_t damage = 0;
  auto fail = [&](HRESULT code, uint32_t flags) {
    value.Reset();
    if (IsStopping(code)) return code;
    uint32_t all = (IsStopping(code) ? 0 : flags) | IoErrorDamageFlag(code);
    if (static_cast<uint32_t>(code) == static_cast<uint32_t>(io::kReadFailed) || before == kEntryLoaded)
      all |= kDamageSourceUnreadable;
    MarkFailed(entry, all);
    return code;
  };
  // Objects of in-memory sections live in the temporary block store, which this build does not have.
  if (!IsFileSection(entry->section) || !doc_->SourceStream()) return fail(kPdfOutOfMemory, 0);
  FileTokenizer* kept = TakeTokenizer();
  if (!kept) return fail(kPdfOutOfMemory, 0);
  struct KeepTokenizer {
    ObjectLoader* loader;
    FileTokenizer* file;
    ~KeepTokenizer() { loader->GiveBack(file); }
  } keep{this, kept};
  FileTokenizer& file = *kept;
  Tokenizer& tk = file.tokenizer;
  tk.SetDocument(doc_, false);
  int32_t s = file.Seek(entry->offset);
  // The number alone may be a reference to the object inside another one ("4 0 R"): only a whole
  // header says the offset is right.
  Tokenizer::ObjectHeader header;
  if (s >= 0) s = tk.ReadObjectHeader(header, entry->objectNumber);
  const bool numberFits = header.parts > 0;
  const int64_t headerGeneration = header.generation;
  if (!header.Whole()) {
    if (IsStopping(s)) return fail(s, 0);
    // The first wrong offset of an intact chain (one past the end of the file, where no token can be
    // read, or where the header is not whole, too): relocate the entries from a scan once and retry.
    if (doc_->chainIntact_ && before == 0) {
      DocumentRepair repair(doc_);
      HRESULT hr = repair.EnsureScan();
      if (FAILED(hr)) return fail(hr, 0);
      doc_->chainIntact_ = false;
      hr = repair.RelocateEntries();
      doc_->ForgetObjectStarts();
      if (FAILED(hr)) return fail(hr, 0);
      if (hr == S_OK) {
        doc_->AddDamage(kDamageObjectOffsetWrong | kDamageHandled);
        return ReadObjectAt(entry, value, range);
      }
    }
    if (s < 0) return fail(s, kDamageObjectSyntax);
    if (numberFits) return fail(kPdfInvalidObjectStructure, kDamageObjectSyntax);
    return fail(kPdfInvalidObjectStructure, kDamageObjectOffsetWrong);
  }
  // The header at the entry's offset names the object; a table whose generation differs from it is wrong
  // in that field (its number and place agree): the object keeps the generation it was written with, the
  // one its strings are encrypted under.
  if (headerGeneration >= 0 && headerGeneration <= 0xFFFF && headerGeneration != entry->generation)
    entry->generation = static_cast<uint16_t>(headerGeneration);
  s = tk.NextToken();
  if (s < 0) return fail(s, kDamageObjectSyntax);
  HRESULT result = S_OK;
  if (tk.Kind() == kTokenEndObj) {
    value.Reset(PdfObject::NewNull());
    if (!value) return fail(kPdfOutOfMemory, 0);
    damage |= kDamageObjectRepaired;
  } else {
    s = tk.MakeObject(value);
    if (s < 0) return fail(s, s == kPdfOutOfMemory ? 0 : kDamageObjectSyntax);
    if (RunsOverLaterObjects(entry, tk.Tell())) return fail(kPdfInvalidObjectStructure, kDamageObjectSyntax);
    s = tk.NextToken();
    if (s < 0 && IsStopping(s)) return fail(s, 0);
    if (s >= 0 && tk.Kind() == kTokenEndObj) {
      if (before == kEntryLoadFailed) damage |= kDamageObjectSyntax;
    } else if (s >= 0 && tk.Kind() == kTokenStream && value->RawType() == kPdfDictionary) {
      result = ReadStream(entry, file, value.Get(), range, damage);
      if (FAILED(result)) return fail(result, damage);
    } else {
      MarkCorrected(entry);
      damage |= before == kEntryLoadFailed ? kDamageObjectSyntax : kDamageObjectRepaired;
    }
  }
  if (LoadStateOf(entry) == 0) SetLoadState(entry, kEntryLoaded);
  doc_->AddDamage(damage);
  return SUCCEEDED(result) ? S_OK : result;
}

HRESULT ObjectLoader::ReadStream(XrefRecord* entry, FileTokenizer& file, PdfObject* dictionary, StreamRange& range,
                                 uint32_t& damage) {
  int64_t dataStart = file.tokenizer.Tell();
  HRESULT hr = SkipStreamEol(doc_->SourceStream(), dataStart);
  if (FAILED(hr)) {
    damage |= IoErrorDamageFlag(hr);
    return hr;
  }
  bool search = false;
  int64_t length = 0;
  hr = ReadStreamLength(entry, dictionary, dataStart, search, length);
  if (FAILED(hr)) return hr;
  if (hr == kPdfInvalidObjectStructureWarning) damage |= kDamageObjectRepaired;
  if (search) {
    hr = FindEndstream(dataStart, hr == S_OK, length);
    if (FAILED(hr)) return hr;
    PdfObject* stored = length > INT32_MAX ? PdfObject::NewInt64(length)
                                           : PdfObject::NewInteger(static_cast<int32_t>(length));
    if (stored && dictionary->SetEntryTake(PdfAtoms::Length, stored)) {
      MarkCorrected(entry);
      damage |= kDamageObjectRepaired;
    }
  }
  range.isStream = true;
  range.start = dataStart;
  range.length = length;
  return S_OK;
}

HRESULT ObjectLoader::ReadStreamLength(XrefRecord* entry, PdfObject* dictionary, int64_t dataStart,
                                       bool& searchNeeded, int64_t& length) {
  searchNeeded = true;
  length = 0;
  PdfObject* l = dictionary->FindEntry(PdfAtoms::Length);
  // A Length that names this very object is as good as none.
  if (!l || (l->Holder() && l->Holder() == entry->holder)) return S_OK;
  if (!l->Loaded()) return S_OK;
  if ((l->RawType() != kPdfInteger && l->RawType() != kPdfInt64) || l->Int64Value() < 0) return S_OK;
  const int64_t claimed = l->Int64Value();
  if (entry->section->kind == XrefSection::kInMemory) {
    searchNeeded = false;
    length = claimed;
    return S_OK;
  }
  if (claimed > doc_->SourceSize() - dataStart) return kPdfInvalidObjectStructureWarning;
  // The keyword after white space and comments, whole or glued to "endobj", by the rule the repair's
  // scan measures Lengths by too.
  int64_t keyword = 0;
  const FileEndstreamFit fit = FitEndstreamAfterGap(doc_->SourceStream(), dataStart + claimed, keyword);
  if (!lexical::EndsMeasuredData(fit.flags)) return kPdfInvalidObjectStructureWarning;
  searchNeeded = false;
  length = claimed;
  return fit.flags & lexical::kEndstreamEndsObject ? S_OK : kPdfInvalidObjectStructureWarning;
}

bool ObjectLoader::BuildObjectStarts() {
  PdfDocument::ObjectStarts& index = doc_->objectStarts_;
  index.starts.count = 0;
  index.next.count = 0;
  XrefWalk walk(doc_->LoadedHead());
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    for (XrefRun* run : s->runs) {
      for (XrefRecord* e : run->entries) {
        if (!e || e->type != kXrefInUse || e->offset <= 0) continue;
        const uint8_t state = LoadStateOf(e);
        const bool header = state == kEntryLoaded || state == kEntryCorrected || s->kind == XrefSection::kInMemory;
        if (!index.starts.Add({e->offset, e->Number(), e->generation,
                               header ? PdfDocument::kStartHeader : PdfDocument::kStartUnchecked, 0}))
          return false;
      }
    }
  }
  if (walk.Failed() || !index.next.GrowBy(index.starts.count)) return false;
  std::sort(index.starts.begin(), index.starts.end(),
            [](const PdfDocument::ObjectStart& a, const PdfDocument::ObjectStart& b) { return a.offset < b.offset; });
  for (uint32_t i = 0; i < index.starts.count; ++i) index.next.items[i] = i;
  index.next.count = index.starts.count;
  index.built = true;
  return true;
}

int64_t ObjectLoader::StreamSearchLimit(int64_t dataStart) {
  int64_t limit = doc_->SourceSize() - dataStart;
  if (limit <= 0) return 0;
  PdfDocument::ObjectStarts& index = doc_->objectStarts_;
  if (!index.built && !BuildObjectStarts()) return -1;
  const uint32_t count = index.starts.count;
  uint32_t* next = index.next.items;
  // The first start from i on not known to hold no header; the steps taken are shortened on the way, so
  // that starts without a header are passed over once in all.
  auto candidate = [&](uint32_t i) {
    uint32_t found = i;
    while (found < count && next[found] != found) found = next[found];
    while (i < count && next[i] != i) {
      const uint32_t step = next[i];
      next[i] = found;
      i = step;
    }
    return found;
  };
  const PdfDocument::ObjectStart* first =
      std::lower_bound(index.starts.begin(), index.starts.end(), dataStart,
                       [](const PdfDocument::ObjectStart& s, int64_t at) { return s.offset < at; });
  for (uint32_t i = candidate(static_cast<uint32_t>(first - index.starts.begin()));
       i < count && index.starts[i].offset < dataStart + limit; i = candidate(i + 1)) {
    PdfDocument::ObjectStart& start = index.starts[i];
    if (start.state == PdfDocument::kStartUnchecked)
      start.state = CheckObjectHeaderAt(start.offset, start.number, start.generation) == S_OK ? PdfDocument::kStartHeader
                                                                                            : PdfDocument::kStartNone;
    if (start.state == PdfDocument::kStartHeader) return start.offset - dataStart;
    next[i] = i + 1;
  }
  return limit;
}

HRESULT ObjectLoader::CheckObjectHeaderAt(int64_t offset, uint32_t number, uint16_t generation) {
  uint8_t w[kHeaderCheckWindow];
  int64_t got = 0;
  io::Status st = doc_->SourceStream()->ReadAt(w, kHeaderCheckWindow, io::kSeekSet, offset, got);
  if (io::Failed(st)) return st;
  if (got <= 0) return kPdfEndOfData;
  // White space and comments may stand before the header too.
  const uint32_t size = static_cast<uint32_t>(got);
  const uint32_t at = lexical::SkipGap(w, size, 0, lexical::HeaderGaps::kWhiteSpaceAndComments);
  lexical::ObjectHeader header;
  if (!lexical::MatchObjectHeader(w + at, size - at, lexical::HeaderGaps::kWhiteSpaceAndComments,
                                  header, false) ||
      header.number != number || header.generation != generation)
    return kPdfInvalidObjectNumber;
  return S_OK;
}

HRESULT ObjectLoader::FindEndstream(int64_t dataStart, bool unmeasured, int64_t& length) {
  const int64_t n = StreamSearchLimit(dataStart);
  length = 0;
  if (n < 0) return kPdfOutOfMemory;
  if (n < 1) return kPdfInvalidObjectStructureWarning;
  constexpr uint32_t kWordLength = lexical::kEndstreamLength;
  auto* block = static_cast<uint8_t*>(qk_malloc(kSearchBlock + kWordLength));
  if (!block) return kPdfOutOfMemory;
  HeapBlockGuard<uint8_t> guard(block);
  io::IoStream* source = doc_->SourceStream();
  int64_t searched = 0;  // bytes from dataStart already scanned for a match start
  // Where no "endstream" that "endobj" follows comes before the next header, the data end at the last
  // one that starts a line: the keyword of an object whose "endobj" is missing, not text of the data.
  int64_t lastLineStart = -1;
  while (searched < n) {
    // Each block overlaps the next by the word's length, so a match across the boundary is seen.
    const int64_t want = std::min<int64_t>(kSearchBlock + kWordLength, n - searched + kWordLength);
    int64_t got = 0;
    io::Status st = source->ReadAt(block, want, io::kSeekSet, dataStart + searched, got);
    if (io::Failed(st)) {
      doc_->AddDamage(IoErrorDamageFlag(st));
      return st;
    }
    if (got <= 0) break;
    const int64_t starts = std::min<int64_t>(std::min<int64_t>(kSearchBlock, got), n - searched);
    for (int64_t i = 0; i < starts; ++i) {
      if (block[i] != 'e' || i + kWordLength > got || std::memcmp(block + i, lexical::kEndstream, kWordLength) != 0)
        continue;
      const int64_t at = dataStart + searched + i;
      const FileEndstreamFit fit = FitEndstreamInFile(source, at);
      if (fit.flags & lexical::kEndstreamLineStart) lastLineStart = at;
      // Without a Length nothing tells data that quote the keyword on a line of its own from their end:
      // the first such line ends them, as other readers take it.
      if ((unmeasured && (fit.flags & lexical::kEndstreamOwnLine)) || (fit.flags & lexical::kEndstreamEndsObject)) {
        length = at - dataStart;
        return S_OK;
      }
    }
    searched += starts;
    if (ThreadProgressContext::Current().PollCancelEvery256()) return kPdfCancelled;
  }
  length = lastLineStart >= 0 ? lastLineStart - dataStart : n;
  return kPdfInvalidObjectStructureWarning;
}

HRESULT ObjectLoader::LoadFromStore(XrefRecord* entry, PdfObject* target) {
  // The record is this document's own writing: a header, the value and, for a stream, a direct Length.
  auto fail = [&](HRESULT code) {
    if (IsStopping(code)) return code;
    MarkFailed(entry, kDamageObjectLoadFailed);
    LoadAsNull(target);
    return code;
  };
  StoreRecordStream* record = doc_->store_ ? StoreRecordStream::Open(doc_->store_, entry->offset, false) : nullptr;
  if (!record) return fail(doc_->store_ ? kPdfOutOfMemory : kPdfInvalidObjectStructure);
  struct Owned {
    io::IoStream* stream;
    ~Owned() { delete stream; }
    io::IoStream* Release() {
      io::IoStream* s = stream;
      stream = nullptr;
      return s;
    }
  } owned{record};
  FileTokenizer file(record);
  Tokenizer& tk = file.tokenizer;
  tk.SetDocument(doc_, false);
  int32_t s = file.Seek(0);
  Tokenizer::ObjectHeader header;
  if (s >= 0) s = tk.ReadObjectHeader(header, entry->objectNumber);
  if (s >= 0 && !header.Whole()) s = kPdfInvalidObjectStructure;
  PdfObjectPtr value;
  if (s >= 0) s = tk.NextToken();
  if (s >= 0) s = tk.MakeObject(value);
  if (s >= 0) s = tk.NextToken();
  if (s < 0) return fail(s);
  int64_t dataStart = 0;
  int64_t length = 0;
  const bool isStream = tk.Kind() == kTokenStream && value->RawType() == kPdfDictionary;
  if (isStream) {
    dataStart = tk.Tell();
    PdfObject* l = value->FindEntry(PdfAtoms::Length);
    HRESULT hr = SkipStreamEol(record, dataStart);
    if (FAILED(hr)) return fail(hr);
    if (!l || !l->Loaded() || (l->RawType() != kPdfInteger && l->RawType() != kPdfInt64) || l->Int64Value() < 0 ||
        l->Int64Value() > record->GetSize() - dataStart)
      return fail(kPdfInvalidObjectStructure);
    length = l->Int64Value();
  } else if (tk.Kind() != kTokenEndObj) {
    return fail(kPdfInvalidObjectStructure);
  }
  HRESULT hr = doc_->DecryptLoadedObject(entry, value.Get());
  if (FAILED(hr)) return hr;
  SetLoadState(entry, kEntryLoaded);
  if (!isStream) {
    Install(target, value.Get());
    return S_OK;
  }
  // The stream reads its data from the record; a negative offset says they are stored as the file
  // stores them (encrypted).
  io::IoStream* data = owned.Release();
  if (!SetStreamData(target, value.Get(), -dataStart, length, data)) {
    delete data;
    return fail(kPdfOutOfMemory);
  }
  target->MarkLoaded();
  return S_OK;
}

int64_t ObjectStreamDecodingLimit(int64_t fileSize, int64_t stored) {
  constexpr int64_t kMostExpansion = 1024;
  const int64_t bounded = std::clamp<int64_t>(stored, 0, INT64_MAX / kMostExpansion);
  return std::max(ScanBudget::For(fileSize), bounded * kMostExpansion);
}

HRESULT ObjectLoader::LoadCompressed(XrefRecord* entry, PdfObject* target) {
  const uint32_t streamNumber = static_cast<uint32_t>(entry->offset);
  auto failRequested = [&](uint32_t damage, HRESULT code) {
    if (code != kPdfCancelled) MarkFailed(entry, damage);
    if (code != kPdfCancelled) LoadAsNull(target);
    return code;
  };
  XrefRecord* streamEntry = FindEntryInChain(doc_->Head(), streamNumber);
  ObjectHolder* streamHolder = streamEntry ? streamEntry->GetHolder() : nullptr;
  if (!streamHolder) return failRequested(kDamageTrailerRefMissing | kDamageXrefDamaged, kPdfInvalidObjectStructure);
  HRESULT hr = streamHolder->Load();
  if (FAILED(hr)) {
    const uint32_t extra = static_cast<uint32_t>(hr) == static_cast<uint32_t>(io::kReadFailed)
                               ? kDamageSourceUnreadable : 0;
    return failRequested(kDamageObjectLoadFailed | extra, hr);
  }
  PdfObject* stream = streamHolder->object;
  StreamBody* body = StreamBodyOf(stream);
  if (!body) return failRequested(kDamageXrefDamaged, kPdfInvalidObjectStructure);
  PdfObject* dictionary = body->dictionary;
  PdfObject* nObject = dictionary ? dictionary->FindEntry(PdfAtoms::N) : nullptr;
  PdfObject* firstObject = dictionary ? dictionary->FindEntry(PdfAtoms::First) : nullptr;
  if (!nObject || !nObject->Loaded() || nObject->RawType() != kPdfInteger || nObject->IntValue() <= 0 ||
      !firstObject || !firstObject->Loaded() ||
      (firstObject->RawType() != kPdfInteger && firstObject->RawType() != kPdfInt64) || firstObject->Int64Value() < 1)
    return failRequested(kDamageObjectLoadFailed, kPdfInvalidObjectStream);
  const int64_t count = nObject->IntValue();
  const int64_t first = firstObject->Int64Value();

  // The decoded data are parsed as they are decoded, never held whole: a small stream may decode to
  // gigabytes.
  IFilterReader* reader = nullptr;
  hr = OpenRewoundStreamReader(stream, &reader, 0, kDecodedBytes);
  if (FAILED(hr)) return failRequested(kDamageObjectLoadFailed, IsStopping(hr) ? hr : kPdfInvalidObjectStream);
  struct ReaderHold {
    IFilterReader* reader;
    ~ReaderHold() { reader->Release(); }
  } held{reader};
  FilterReaderByteSource source(reader);
  source.LimitDecoding(ObjectStreamDecodingLimit(doc_->SourceSize(), body->length));
  Tokenizer tk;
  tk.SetSource(&source);
  tk.SetDocument(doc_, false);
  const bool whole = doc_->wholeObjectStreams_;
  const uint32_t wanted = entry->Number();
  // The pairs: (number, offset) with offsets relative to First.
  struct Pair {
    uint32_t number;
    uint32_t index;
    int64_t offset;
  };
  QKArray<Pair> pairs;
  HRESULT status = S_OK;
  for (int64_t i = 0; i < count; ++i) {
    int32_t s = tk.NextToken();
    if (s < 0) {
      status = IsStopping(s) ? s : kPdfInvalidObjectStream;
      break;
    }
    const int64_t number = tk.Kind() == kTokenInteger ? tk.IntValue() : 0;
    s = tk.NextToken();
    if (s < 0 || (tk.Kind() != kTokenInteger && tk.Kind() != kTokenInt64) || tk.TokenInt() < 0) {
      status = s < 0 && IsStopping(s) ? s : kPdfInvalidObjectStream;
      break;
    }
    if (!pairs.Add({number > 0 ? static_cast<uint32_t>(number) : 0, pairs.count, first + tk.TokenInt()})) {
      status = kPdfOutOfMemory;
      break;
    }
    // A number the stream holds and the table lacks is taken by no new object either: a reader that
    // repairs the file would find it here.
    if (number > 0 && number <= kHighestObjectNumber) doc_->NoteNamedNumber(static_cast<uint32_t>(number));
    if (!whole && number == wanted) break;
  }
  if (IsStopping(status)) return failRequested(kDamageObjectLoadFailed, status);
  // A number listed twice is the first listing's; the members are then read in the order of their
  // offsets, so that the decoder runs through the data once whatever order the pairs give and whatever
  // the members hold.
  std::sort(pairs.items, pairs.items + pairs.count,
            [](const Pair& a, const Pair& b) { return a.number != b.number ? a.number < b.number : a.index < b.index; });
  for (uint32_t k = 1, previous = pairs.count ? pairs[0].number : 0; k < pairs.count; ++k) {
    const uint32_t number = pairs[k].number;
    if (number == previous) pairs[k].number = 0;
    previous = number;
  }
  std::sort(pairs.items, pairs.items + pairs.count,
            [](const Pair& a, const Pair& b) { return a.offset != b.offset ? a.offset < b.offset : a.index < b.index; });

  ObjectStreamMemberParser members(tk, source);
  bool loadedWanted = false;
  HRESULT wantedStatus = S_OK;
  for (uint32_t k = 0; k < pairs.count; ++k) {
    const Pair& pair = pairs[k];
    if (pair.number == 0 || (!whole && pair.number != wanted)) continue;
    XrefRecord* member = pair.number == wanted ? entry : Current(FindEntryInChain(doc_->Head(), pair.number));
    // Only the stream's own members, as the table now defines them.
    if (!member || member->type != kXrefCompressed || static_cast<uint32_t>(member->offset) != streamNumber ||
        LoadStateOf(member) == kEntryLoadFailed)
      continue;
    ObjectHolder* h = member->GetHolder();
    if (!h) {
      status = kPdfOutOfMemory;
      break;
    }
    PdfObject* o = h->object;
    if (!o->IsNotLoaded() || (member != entry && (h->flags & kHolderLoading))) continue;
    PdfObjectPtr value;
    int32_t s = members.Parse(pair.offset, k + 1 < pairs.count ? pairs[k + 1].offset : -1, value);
    if (s < 0) {
      // A member met on the way is left for its own touch when the work stopped (cancelled, or memory
      // ran out): a null value now would read as a success later.
      if (s == kPdfCancelled || (IsStopping(s) && member != entry)) {
        status = s;
        break;
      }
      // Only the bad member is lost; the others have offsets of their own.
      MarkFailed(member, kDamageObjectLoadFailed);
      LoadAsNull(o);
      if (member == entry) wantedStatus = IsStopping(s) ? s : kPdfInvalidObjectStructure;
      if (IsStopping(s)) {
        status = s;
        break;
      }
      continue;
    }
    Install(o, value.Get());
    if (LoadStateOf(member) == 0) SetLoadState(member, kEntryLoaded);
    if (member == entry) loadedWanted = true;
    if (!whole) break;
  }
  if (FAILED(wantedStatus)) status = wantedStatus;
  if (loadedWanted) return S_OK;
  // The requested member failed above (it is null now) and the failure is the answer.
  if (!target->IsNotLoaded()) return FAILED(status) ? status : kPdfInvalidObjectStructure;
  if (status == kPdfCancelled) return status;
  if (SUCCEEDED(status)) status = kPdfInvalidObjectNumber;
  uint32_t damage = kDamageObjectLoadFailed;
  if (static_cast<uint32_t>(status) == static_cast<uint32_t>(io::kReadFailed)) damage |= kDamageSourceUnreadable;
  return failRequested(damage, status);
}

HRESULT PdfDocument::ReadStreamEntry(XrefRecord* entry, PdfObjectPtr& dictionary, int64_t* start,
                                     int64_t* length) {
  StreamRange range;
  HRESULT hr = ObjectLoader(this).ReadStreamEntry(entry, dictionary, range);
  *start = range.start;
  *length = range.length;
  return hr;
}

HRESULT PdfDocument::LoadIndirectObject(XrefEntry* entry) {
  if (!entry) return kPdfInternalError;
  // Loading may read streams (an object stream's data), whose readers hold the access lock shared: that
  // hold is taken here, before the critical section, since nobody may wait for the access lock inside it.
  const bool shared = !critical_.HeldByCurrentThread() && accessLock_.LockShared(true);
  HRESULT hr;
  {
    std::lock_guard<DocumentCriticalSection> critical(critical_);
    hr = ObjectLoader(this).Load(static_cast<XrefRecord*>(entry));
  }
  if (shared) accessLock_.UnlockShared();
  return hr;
}

}  // namespace qk::pdf
