// Repair with the whole-file scan: validating the chain against it, rebuilding the object table from
// the scanned objects, relocating wrong offsets, and entering the members of object streams found.
#include <algorithm>
#include <cstring>
#include <new>

#include "pdf/document/DocumentByteSources.h"
#include "pdf/document/repair/FileScan.h"
#include "pdf/document/NumberSort.h"
#include "pdf/filters/StreamObjects.h"

namespace qk::pdf {

namespace {

// The newest revision ends whose trailers the rebuild scores.
constexpr uint32_t kScoredRevisions = 64;

PdfAtom AtomOf(const char* text) {
  PdfNameScope name;
  if (!PdfName::FromBytes(name.name, text, static_cast<int32_t>(std::strlen(text)))) return 0;
  return name.name.Atom();
}

bool HasType(PdfObject* dictionary, PdfAtom type) {
  PdfObject* t = dictionary ? dictionary->FindEntry(PdfAtoms::Type) : nullptr;
  return t && t->RawType() == kPdfName && t->NameValue().Atom() == type;
}

// Points the trailer's Root at the last Catalog object of the file; false when memory runs out. Nothing
// changes when the file has no Catalog object.
bool RootToLastCatalog(const FileScan& scan, PdfObject* trailer, bool& found) {
  const ScanRecord* catalog = nullptr;
  for (uint32_t i = scan.Count(); i-- > 0 && !catalog;)
    if (scan.At(i)->type == kScanCatalog) catalog = scan.At(i);
  found = catalog != nullptr;
  if (!catalog) return true;
  PdfObject* root = PdfObject::NewReference(static_cast<int32_t>(catalog->objectNumber), catalog->generation);
  return root && trailer->SetEntryTake(PdfAtoms::Root, root);
}

int64_t SizeOf(PdfObject* dictionary) {
  PdfObject* s = dictionary ? dictionary->FindEntry(PdfAtoms::Size) : nullptr;
  return s && (s->RawType() == kPdfInteger || s->RawType() == kPdfInt64) ? s->Int64Value() : -1;
}

// Copies a found trailer's entries into the running one, leaving out what only describes its own
// section; Size becomes the larger of the two. False when memory runs out.
bool MergeTrailerRecord(PdfObject* target, PdfObject* source) {
  const int64_t before = SizeOf(target);
  const bool merged =
      target->MergeEntriesIf(source, [](const PdfName& key) { return !DescribesOwnSection(key.Atom()); });
  if (!merged) return false;
  const int64_t size = std::max(before, SizeOf(source));
  if (size < 0) return true;
  PdfObject* value = size > INT32_MAX ? PdfObject::NewInt64(size) : PdfObject::NewInteger(static_cast<int32_t>(size));
  return value && target->SetEntryTake(PdfAtoms::Size, value);
}

uint32_t DictCountOf(PdfObject* o) { return o && o->RawType() == kPdfDictionary ? o->DictCount() : 0; }

// The scoring walk of one revision candidate over the scanned objects.
struct CandidateScore {
  uint32_t examined = 0;
  uint32_t missing = 0;
  uint32_t badNodes = 0;
  uint32_t pages = 0;
  uint32_t badContents = 0;
  uint32_t badResources = 0;
  double share = 0;
  double score = 0;
};

class CandidateWalk {
 public:
  // What the walks of one rebuild share: the mark of the latest walk, and the stack's storage.
  struct Shared {
    uint8_t walkMark = 0;
    QKArray<PdfObject*> stack;
    // The walks keep what they learnt of a page, not the values they parsed for it: a file of many
    // revisions is walked once per revision, and holding every page's values would cost far more than
    // the file. Per record: where its page's verdict starts in verdicts, plus one (0: none); and the
    // page (its object number) whose check parsed its value and gave it up, or kShared once another
    // page's check needed it too (then it stays parsed). By number, not record: a page that a later
    // revision rewrote still names its own contents and resources, which are not shared by that.
    QKArray<uint32_t> leaf;
    QKArray<uint32_t> owner;
    // A page's verdict: its counts (examined | missing << 32, badContents | badResources << 32), the
    // lookups it made and the object-stream mode (count | mode << 32), then per lookup the number and
    // the record found (or 0).
    QKArray<uint64_t> verdicts;
    QKArray<uint32_t> parsed;  // the records whose values a page's check parsed, to give up after it
  };
  static constexpr uint32_t kShared = 0xFFFFFFFFu;
  CandidateWalk(FileScan& scan, bool objectStreams, Shared& shared)
      : scan_(scan), objectStreams_(objectStreams), walkMark_(shared.walkMark), stack_(shared.stack), shared_(shared) {}

  // True when the candidate is usable; status: a stopping failure, else 0. Walks of one scan share the
  // records' marks: each walk marks with the next value, so that no walk clears every record first.
  bool Run(PdfObject* trailer, CandidateScore& score, HRESULT& status) {
    status = S_OK;
    if (++walkMark_ == 0) ++walkMark_;
    if (walkMark_ == 1)
      for (uint32_t i = 0; i < scan_.Count(); ++i) scan_.At(i)->mark = 0;
    if (PdfObject* encrypt = trailer->FindEntry(PdfAtoms::Encrypt)) {
      ++score.examined;
      PdfObject* d = DictionaryOf(scan_.Resolve(encrypt));
      if (!d || !d->FindEntry(PdfAtoms::Filter)) return false;
    }
    ++score.examined;
    PdfObject* rootValue = trailer->FindEntry(PdfAtoms::Root);
    PdfObject* root = DictionaryOf(scan_.Resolve(rootValue));
    if (!root || !HasType(root, PdfAtoms::Catalog)) {
      // A catalog inside an object stream cannot be examined here; it counts when a cross-reference
      // stream of the revision places it in an object stream the scan found.
      if (!root && rootValue && rootValue->RawType() == kPdfReference && rootValue->ObjectNumber() > 0 &&
          scan_.ObjectStreamOf(static_cast<uint32_t>(rootValue->ObjectNumber())) != 0) {
        ++score.missing;
        return true;
      }
      return false;
    }
    if (PdfObject* form = root->FindEntry(AtomOf("AcroForm"))) {
      ++score.examined;
      if (!scan_.Resolve(form)) {
        ++score.missing;
        if (!objectStreams_) return false;
      }
    }
    QKArray<PdfObject*>& stack = stack_;
    stack.count = 0;
    PdfObject* pages = root->FindEntry(PdfAtoms::Pages);
    if (pages && !stack.Add(pages)) {
      status = kPdfOutOfMemory;
      return false;
    }
    uint32_t polled = 0;
    bool emptyTree = false;  // the root node is a Pages node without kids: a document of no pages
    while (stack.count > 0) {
      if ((++polled & 0xFF) == 0 && Cancelled()) {
        status = kPdfCancelled;
        return false;
      }
      PdfObject* node = stack[--stack.count];
      PdfObject* value = node;
      ScanRecord* r = nullptr;
      int32_t at = -1;  // r's record index
      bool parsedHere = false;
      if (node->RawType() == kPdfReference) {
        at = node->ObjectNumber() > 0 ? scan_.FindObjectIndex(static_cast<uint32_t>(node->ObjectNumber())) : -1;
        r = at >= 0 ? scan_.At(static_cast<uint32_t>(at)) : nullptr;
        if (r && r->mark == walkMark_) continue;
        if (r) r->mark = walkMark_;
        if (r && KnownPage(static_cast<uint32_t>(at), score)) {
          ++score.examined;
          continue;
        }
        parsedHere = r && !r->object;
        value = r ? scan_.ParsedObject(r) : nullptr;
      }
      ++score.examined;
      PdfObject* d = DictionaryOf(value);
      if (!d) {
        ++(objectStreams_ ? score.missing : score.badNodes);
        continue;
      }
      if (HasType(d, PdfAtoms::Pages)) {
        PdfObject* kids = d->FindEntry(PdfAtoms::Kids);
        ++score.examined;
        kids = scan_.Resolve(kids);
        if (!kids || kids->RawType() != kPdfArray) {
          ++(objectStreams_ ? score.missing : score.badNodes);
          continue;
        }
        if (node == pages && kids->ArrayCount() == 0 && score.badNodes == 0) emptyTree = true;
        for (uint32_t k = kids->ArrayCount(); k-- > 0;) {
          if (!stack.Add(kids->ItemAt(k))) {
            status = kPdfOutOfMemory;
            return false;
          }
        }
      } else if (HasType(d, PdfAtoms::Page)) {
        if (!CheckPageOnce(r, at, parsedHere, d, score)) {
          status = kPdfOutOfMemory;
          return false;
        }
      } else {
        ++score.badNodes;
      }
    }
    if (score.pages > 0) return score.badContents < score.pages && score.badResources < score.pages;
    return score.missing > 0 || emptyTree;
  }

 private:
  // The verdict of the page record at index from an earlier walk, added to score when every lookup it
  // made finds the same record now.
  bool KnownPage(uint32_t index, CandidateScore& score) {
    if (shared_.leaf.count == 0 || shared_.leaf[index] == 0) return false;
    const uint64_t* v = shared_.verdicts.items + shared_.leaf[index] - 1;
    const uint32_t lookups = static_cast<uint32_t>(v[2]);
    if ((v[2] >> 32) != (objectStreams_ ? 1u : 0u)) return false;
    for (uint32_t k = 0; k < lookups; ++k)
      if (reinterpret_cast<ScanRecord*>(v[4 + 2 * k]) != scan_.FindObject(static_cast<uint32_t>(v[3 + 2 * k])))
        return false;
    ++score.pages;
    score.examined += static_cast<uint32_t>(v[0]);
    score.missing += static_cast<uint32_t>(v[0] >> 32);
    score.badContents += static_cast<uint32_t>(v[1]);
    score.badResources += static_cast<uint32_t>(v[1] >> 32);
    return true;
  }

  // Checks a page (of the record at index), notes its verdict for the later walks and gives up the values
  // parsed for it that were not parsed before (the page's own when parsedHere); false when memory runs out.
  bool CheckPageOnce(ScanRecord* page, int32_t index, bool parsedHere, PdfObject* d, CandidateScore& score) {
    if (!page) {
      CheckPage(d, score);
      return true;
    }
    if (shared_.leaf.count == 0 &&
        (!shared_.leaf.InsertCopies(0, scan_.Count(), 0) || !shared_.owner.InsertCopies(0, scan_.Count(), 0)))
      return false;
    QKArray<uint64_t>& v = shared_.verdicts;
    const uint32_t start = v.count;
    if (!v.GrowBy(3)) return false;
    v.count = start + 3;
    shared_.parsed.count = 0;
    if (parsedHere && !shared_.parsed.Add(static_cast<uint32_t>(index))) return false;
    lookups_ = &v;
    CandidateScore delta;
    CheckPage(d, delta);
    lookups_ = nullptr;
    if (lookupsFailed_) return false;
    score.pages += delta.pages;
    score.examined += delta.examined;
    score.missing += delta.missing;
    score.badContents += delta.badContents;
    score.badResources += delta.badResources;
    v[start] = delta.examined | uint64_t{delta.missing} << 32;
    v[start + 1] = delta.badContents | uint64_t{delta.badResources} << 32;
    v[start + 2] = ((v.count - start - 3) / 2) | uint64_t{objectStreams_ ? 1u : 0u} << 32;
    uint32_t& slot = shared_.leaf[static_cast<uint32_t>(index)];
    if (slot != 0 && v[slot - 1 + 2] << 32 == v[start + 2] << 32) {
      // A verdict that no longer held, of as many lookups: overwritten in place.
      std::memcpy(v.items + slot - 1, v.items + start, (v.count - start) * sizeof(uint64_t));
      v.count = start;
    } else if (v.count < kShared) {
      slot = start + 1;
    } else {
      slot = 0;
      v.count = start;
    }
    const uint32_t me = page->objectNumber;  // never 0 nor kShared
    for (const uint32_t at : shared_.parsed) {
      uint32_t& first = shared_.owner[at];
      if (first == 0) first = me;
      if (first != me) first = kShared;
      if (first != kShared) scan_.ReleaseParsedObject(scan_.At(at));
    }
    return true;
  }

  // The record index of a number as the scan's, or -1, noting the lookup while a page is checked.
  int32_t Find(uint32_t number) {
    const int32_t at = scan_.FindObjectIndex(number);
    ScanRecord* r = at >= 0 ? scan_.At(static_cast<uint32_t>(at)) : nullptr;
    if (lookups_ && !lookupsFailed_)
      lookupsFailed_ = !lookups_->Add(number) || !lookups_->Add(reinterpret_cast<uint64_t>(r));
    return at;
  }
  PdfObject* Resolve(PdfObject* value) {
    if (!value || value->RawType() != kPdfReference) return value;
    const int32_t number = value->ObjectNumber();
    if (number <= 0) return nullptr;
    const int32_t at = Find(static_cast<uint32_t>(number));
    if (at < 0) return nullptr;
    ScanRecord* r = scan_.At(static_cast<uint32_t>(at));
    const bool had = r->object != nullptr;
    PdfObject* o = scan_.ParsedObject(r);
    if (lookups_ && !had && o && r->parsed && !lookupsFailed_)
      lookupsFailed_ = !shared_.parsed.Add(static_cast<uint32_t>(at));
    return o;
  }

  void CheckPage(PdfObject* page, CandidateScore& score) {
    ++score.pages;
    // A page without Contents is blank and one without Resources inherits them: both are sound.
    if (PdfObject* contents = page->FindEntry(PdfAtoms::Contents)) {
      if (contents->RawType() == kPdfReference) ++score.examined;
      PdfObject* c = Resolve(contents);
      if (!c) {
        ++(objectStreams_ ? score.missing : score.badContents);
      } else if (c->RawType() != kPdfArray && c->RawType() != kPdfDictionary && !c->Stream()) {
        ++score.badContents;
      }
    }
    static const PdfAtom kResources = AtomOf("Resources");
    PdfObject* resources = page->FindEntry(kResources);
    if (!resources) return;
    if (resources->RawType() == kPdfReference) ++score.examined;
    PdfObject* r = Resolve(resources);
    if (!r || r->RawType() != kPdfDictionary) {
      if (!r && objectStreams_) {
        ++score.missing;
      } else {
        ++score.badResources;
      }
      return;
    }
    static const PdfAtom kCategories[] = {AtomOf("ExtGState"), AtomOf("ColorSpace"), AtomOf("Pattern"),
                                          AtomOf("Shading"),   AtomOf("XObject"),    AtomOf("Font"),
                                          AtomOf("Properties")};
    for (const PdfAtom name : kCategories) {
      PdfObject* entry = r->FindEntry(name);
      if (!entry) continue;
      if (entry->RawType() == kPdfReference) ++score.examined;
      PdfObject* category = Resolve(entry);
      if (!category || category->RawType() != kPdfDictionary) {
        if (!category && objectStreams_) {
          ++score.missing;
          continue;
        }
        ++score.badResources;
        return;
      }
      for (uint32_t i = 0; i < category->DictCount(); ++i) {
        PdfObject* v = category->ValueAt(i);
        if (!v || v->RawType() != kPdfReference) continue;
        ++score.examined;
        if (v->ObjectNumber() > 0 && Find(static_cast<uint32_t>(v->ObjectNumber())) >= 0) continue;
        if (objectStreams_) {
          ++score.missing;
          continue;
        }
        ++score.badResources;
        return;
      }
    }
  }

  FileScan& scan_;
  bool objectStreams_;
  uint8_t& walkMark_;  // the mark of this walk; the walks of one rebuild count it on
  QKArray<PdfObject*>& stack_;
  Shared& shared_;
  QKArray<uint64_t>* lookups_ = nullptr;  // while a page is checked
  bool lookupsFailed_ = false;
};

struct Candidate {
  PdfObject* trailer;      // one reference
  uint32_t records;        // records up to the end of its revision
  int64_t limit;           // the last position it selects
  bool accepted;
  CandidateScore score;
};

// The trailer of the newest record that has one with any key, merged backwards from the end.
bool NewestTrailer(FileScan& scan, PdfObject* trailer) {
  for (uint32_t i = scan.Count(); i-- > 0 && DictCountOf(trailer) == 0;) {
    ScanRecord* r = scan.At(i);
    if ((r->type == kScanTrailer || r->type == kScanXrefStream) && r->object && !MergeTrailerRecord(trailer, r->object))
      return false;
  }
  return true;
}

// Where the found sections agree with the scan, per record: the records a section other than the
// file's first lists, the objects a revision's own table leaves out although every entry it has meets
// its object (a copy no update wrote), and the objects of revisions whose sections were all found but
// could not be read (the revision is an update all the same).
// One word of bits per record: a file of a million objects pays 4 MB for them, not a word per mark.
struct RevisionMarks {
  enum : uint32_t { kListed = 1, kListedLater = 2, kLeftOut = 4, kUnreadSections = 8 };
  QKArray<uint32_t> bits;

  bool ListedLater(uint32_t i) const { return bits[i] & kListedLater; }
  bool LeftOut(uint32_t i) const { return bits[i] & kLeftOut; }
  bool UnreadSections(uint32_t i) const { return bits[i] & kUnreadSections; }

  bool Build(const FileScan& scan) {
    if (!bits.InsertCopies(0, scan.Count(), 0)) return false;
    for (uint32_t m = 0; m < scan.MatchCount(); ++m) {
      const SectionMatch& match = scan.Match(m);
      for (const MatchRun& run : scan.Runs(match))
        for (uint32_t i = run.firstRecord; i <= run.lastRecord; ++i) bits[i] |= m > 0 ? kListed | kListedLater : kListed;
    }
    // Object records by number, for the sections that list no object.
    QKArray<NumberedRecord> byNumber;
    for (uint32_t m = 0; m < scan.MatchCount(); ++m) {
      const SectionMatch& match = scan.Match(m);
      const ScanRecord& record = *scan.At(match.record);
      // Only a table whose rows were all read tells which objects its revision holds.
      if (record.type == kScanXref && !ReadToTrailer(match)) continue;
      if (match.inUse == 0) {
        // A section with no row in use says that its revision defines no object only when it is a
        // classic table read whole with at least one row ("xref 0 0" says nothing); a stream listing no
        // object of its own is a hybrid file's companion, whose revision's objects stand in its table.
        if (record.type != kScanXref || !match.hasRows) continue;
      } else if (match.coveredExact != match.inUse || match.coveredInside != match.inUse ||
                 match.covered != match.inUse || !match.endsRevision) {
        // Every entry exact and inside, and the table ends its revision's objects.
        continue;
      }
      if (byNumber.count == 0 && !IndexByNumber(scan, byNumber)) return false;
      for (uint32_t i = match.revisionFirst; i <= match.revisionLast && i < scan.Count(); ++i) {
        if (!scan.At(i)->IsObject() || (bits[i] & kListed) || i == match.record) continue;
        // Only a copy is left out: the table replaces nothing of a number no other revision defines
        // (a section that lists some objects only, or a later table of a linearizer's first pass).
        if (!DefinedOutside(byNumber, scan.At(i)->objectNumber, match)) continue;
        bits[i] |= kLeftOut;
      }
    }
    // Revisions (up to each "%%EOF") with sections none of which could be read.
    for (uint32_t first = 0; first < scan.Count();) {
      uint32_t last = first;
      while (last + 1 < scan.Count() && scan.At(last)->type != kScanEof) ++last;
      bool found = false, read = false;
      for (uint32_t i = first; i <= last; ++i) {
        const ScanRecord& r = *scan.At(i);
        if (r.type != kScanXref && r.type != kScanXrefStream) continue;
        found = true;
        const SectionMatch* m = scan.MatchOf(i);
        read = read || (m && (r.type == kScanXref ? ReadToTrailer(*m) && m->hasRows : m->hasRowInUse));
      }
      if (found && !read)
        for (uint32_t i = first; i <= last; ++i)
          if (scan.At(i)->IsObject()) bits[i] |= kUnreadSections;
      first = last + 1;
    }
    return true;
  }

 private:
  struct NumberedRecord {
    uint32_t number;
    uint32_t record;
  };

  // A classic table read up to its trailer. Rows that cannot be read (a damaged type letter, text after
  // a row, rows zeroed, NUL or cut) end its reading before.
  static bool ReadToTrailer(const SectionMatch& match) { return match.trailerRead && !match.rowsUnread; }

  static bool IndexByNumber(const FileScan& scan, QKArray<NumberedRecord>& byNumber) {
    for (uint32_t i = 0; i < scan.Count(); ++i)
      if (scan.At(i)->IsObject() && !byNumber.Add({scan.At(i)->objectNumber, i})) return false;
    return StableSortByNumber(byNumber, [](const NumberedRecord& r) { return r.number; });
  }

  static bool DefinedOutside(const QKArray<NumberedRecord>& byNumber, uint32_t number, const SectionMatch& match) {
    const NumberedRecord* it = std::lower_bound(byNumber.begin(), byNumber.end(), number,
                                                [](const NumberedRecord& r, uint32_t n) { return r.number < n; });
    for (; it != byNumber.end() && it->number == number; ++it)
      if (it->record < match.revisionFirst || it->record > match.revisionLast) return true;
    return false;
  }
};

XrefRecord* NewEntry(XrefSection* section, uint32_t number, uint8_t type, int64_t offset, uint16_t generation) {
  XrefRecord* e = XrefRecord::Create(section, number);
  if (!e) return nullptr;
  e->type = type;
  e->offset = offset;
  e->generation = generation;
  return e;
}

}  // namespace

HRESULT DocumentRepair::EnsureScan() {
  if (doc_->scan_) return 1;
  void* memory = qk_malloc(sizeof(FileScan));
  if (!memory) return kPdfOutOfMemory;
  doc_->scan_ = new (memory) FileScan();
  // What the section readers find while the scan reads the sections it met describes those sections,
  // not the document's chain.
  const uint32_t damage = doc_->DamageFlags();
  const uint32_t structure = doc_->structure_;
  HRESULT hr = doc_->scan_->Scan(doc_);
  doc_->damage_.store(damage, std::memory_order_relaxed);
  doc_->structure_ = structure;
  if (FAILED(hr)) {
    DiscardScan(doc_->scan_);
    return hr;
  }
  return S_OK;
}

HRESULT DocumentRepair::ValidateChain() {
  FileScan& scan = *doc_->scan_;
  QKArray<uint32_t> matched;
  if (!matched.InsertCopies(0, scan.Count(), 0)) return kPdfOutOfMemory;
  bool inconsistent = false;
  bool atZero = false;
  XrefWalk walk(doc_->loadedHead_);
  for (XrefSection* s = walk.Next(); s && !inconsistent; s = walk.Next()) {
    for (XrefRun* run : s->runs) {
      for (XrefRecord* e : run->entries) {
        if (!e || e->type != kXrefInUse) continue;
        if (e->offset == 0) {
          atZero = true;
          continue;
        }
        const int32_t i = scan.FindRecordByPosition(e->offset);
        ScanRecord* r = i >= 0 ? scan.At(static_cast<uint32_t>(i)) : nullptr;
        if (r && (r->objectNumber == e->Number() || r->type == kScanXrefStream)) {
          matched[static_cast<uint32_t>(i)] = 1;
        } else {
          inconsistent = true;
          break;
        }
      }
      if (inconsistent) break;
    }
  }
  if (walk.Failed()) return kPdfOutOfMemory;
  if (inconsistent) return 2;
  for (uint32_t i = 0; i < scan.Count(); ++i)
    if (scan.At(i)->IsObject() && !matched[i]) return 2;
  return atZero ? 1 : 0;
}

HRESULT DocumentRepair::Rebuild(XrefSection* section, PdfObject** trailerOut, bool& hasObjectStreams) {
  *trailerOut = nullptr;
  hasObjectStreams = false;
  FileScan& scan = *doc_->scan_;
  if (scan.Count() == 0) return E_UNEXPECTED;
  // What the walks below parse is theirs only.
  struct ReleaseParsed {
    FileScan& scan;
    ~ReleaseParsed() { scan.ReleaseParsedObjects(); }
  } releaseParsed{scan};
  PdfObjectPtr trailer(PdfObject::NewDictionary());
  if (!trailer) return kPdfOutOfMemory;
  int64_t limit = scan.At(scan.Count() - 1)->position;

  // Which records fill the table; all of them (use empty) unless a step below chooses. Made only
  // where a step chooses, so that it takes no memory while the candidates are walked.
  QKArray<uint32_t> use;
  bool chosen = false;
  bool rootInObjectStream = false;
  uint32_t namedRoot = 0;

  if (doc_->fdf_) {
    // The newest trailer that says anything is used whole.
    if (!NewestTrailer(scan, trailer.Get())) return kPdfOutOfMemory;
    if (DictCountOf(trailer.Get()) == 0) return kPdfInvalidFileFormat;
    chosen = true;
  }
  if (!chosen && scan.MatchCount() == 1 && scan.Match(0).CoversAll()) {
    // One section that agrees with the scan throughout, under one numbering: trusted as it stands.
    const SectionMatch& only = scan.Match(0);
    bool oneNumbering = true;
    const std::span<const MatchRun> runs = scan.Runs(only);
    for (const MatchRun& run : runs) oneNumbering = oneNumbering && run.numberOffset == runs[0].numberOffset;
    if (oneNumbering) {
      if (!NewestTrailer(scan, trailer.Get())) return kPdfOutOfMemory;
      chosen = trailer->FindEntry(PdfAtoms::Root) != nullptr;
      if (!chosen) trailer.Reset(PdfObject::NewDictionary());
      if (!trailer) return kPdfOutOfMemory;
    }
  }
  RevisionMarks marks;
  if (!marks.Build(scan)) return kPdfOutOfMemory;
  if (!chosen && scan.MatchCount() > 0 && scan.Match(0).inUse > 0 && scan.Match(0).CoversAll() &&
      scan.Match(0).coveredExact == scan.Match(0).inUse) {
    // The file's first section is exact: the records its directly numbered runs cover, when every other
    // object record is a second definition of one of their numbers.
    const SectionMatch& first = scan.Match(0);
    QKArray<uint32_t> numbers;
    if (!use.InsertCopies(0, scan.Count(), 0)) return kPdfOutOfMemory;
    for (uint32_t i = 0; i < scan.Count(); ++i) use[i] = scan.At(i)->IsObject() ? 0 : 1;
    use[first.record] = 1;
    for (const MatchRun& run : scan.Runs(first)) {
      if (run.numberOffset != 0) continue;
      for (uint32_t i = run.firstRecord; i <= run.lastRecord; ++i) {
        if (!scan.At(i)->IsObject()) continue;
        use[i] = 1;
        if (!numbers.Add(scan.At(i)->objectNumber)) return kPdfOutOfMemory;
      }
    }
    std::sort(numbers.begin(), numbers.end());
    bool applies = true;
    for (uint32_t i = 0; i < scan.Count() && applies; ++i) {
      const ScanRecord* r = scan.At(i);
      // A record another section lists, or one of a revision whose sections could not be read, belongs
      // to a later revision, not a stray copy: that revision is not dropped here (the candidates below
      // weigh it).
      if (r->IsObject() && !use[i] && i != first.record)
        applies = std::binary_search(numbers.begin(), numbers.end(), r->objectNumber) && !marks.ListedLater(i) &&
                  !marks.UnreadSections(i);
    }
    if (applies) {
      if (!NewestTrailer(scan, trailer.Get())) return kPdfOutOfMemory;
      chosen = trailer->FindEntry(PdfAtoms::Root) != nullptr;
    }
    if (!chosen) {
      use.Clear();
      trailer.Reset(PdfObject::NewDictionary());
      if (!trailer) return kPdfOutOfMemory;
    }
  }
  if (chosen && !doc_->fdf_) {
    // A trusted section's trailer may name a Root that is nowhere, neither an object of the file nor a
    // member of an object stream: the last catalog of the file takes its place.
    if (!scan.BuildObjectIndex(scan.Count())) return kPdfOutOfMemory;
    PdfObject* named = trailer->FindEntry(PdfAtoms::Root);
    const bool inObjectStream = named && named->RawType() == kPdfReference && named->ObjectNumber() > 0 &&
                                scan.ObjectStreamOf(static_cast<uint32_t>(named->ObjectNumber())) != 0;
    bool found = false;
    if (!inObjectStream && !scan.ResolvesToDictionary(named) && !RootToLastCatalog(scan, trailer.Get(), found))
      return kPdfOutOfMemory;
  }
  if (!chosen) {
    // Revision candidates: the trailer accumulated up to each "%%EOF" (and the end of the file),
    // scored by walking its catalog and page tree through the scanned objects.
    // Only the best candidate so far and the last one matter.
    Candidate best{};
    Candidate last{};
    struct Release {
      Candidate& a;
      Candidate& b;
      ~Release() {
        if (a.trailer) a.trailer->Release();
        if (b.trailer) b.trailer->Release();
      }
    } release{best, last};
    PdfObjectPtr running(PdfObject::NewDictionary());
    if (!running) return kPdfOutOfMemory;
    bool objectStreams = false;
    // Only the newest revisions are scored: each score walks the scanned objects, and a file of
    // countless tiny revisions must not make that quadratic.
    uint32_t ends = 1;
    for (uint32_t i = 0; i + 1 < scan.Count(); ++i) ends += scan.At(i)->type == kScanEof;
    uint32_t end = 0;
    CandidateWalk::Shared walks;
    for (uint32_t i = 0; i < scan.Count(); ++i) {
      ScanRecord* r = scan.At(i);
      if (r->type == kScanObjStm) objectStreams = true;
      if ((r->type == kScanTrailer || r->type == kScanXrefStream) && r->object &&
          !MergeTrailerRecord(running.Get(), r->object))
        return kPdfOutOfMemory;
      if (r->type != kScanEof && i + 1 != scan.Count()) continue;
      // Every revision is a candidate, the latest taken unless it scores worse: a file reads as its
      // last revision also when no table fits (a text-mode transfer shifted them, or they are gone).
      if (++end + kScoredRevisions <= ends || !running->FindEntry(PdfAtoms::Root)) continue;
      if (!scan.BuildObjectIndex(i + 1)) return kPdfOutOfMemory;
      Candidate c{CloneObject(running.Get(), false), i + 1, r->position, false, {}};
      if (!c.trailer) return kPdfOutOfMemory;
      HRESULT status = S_OK;
      c.accepted = CandidateWalk(scan, objectStreams, walks).Run(c.trailer, c.score, status);
      if (FAILED(status)) {
        c.trailer->Release();
        return status;
      }
      if (c.accepted && c.score.examined > 0) {
        const uint32_t found = c.score.examined - c.score.missing;
        const uint32_t faults = c.score.badNodes + c.score.badContents + c.score.badResources;
        c.score.share = static_cast<double>(found) / c.score.examined;
        if (faults < found) c.score.score = static_cast<double>(found - faults) / found;
      }
      if (c.accepted && c.score.score > 0 &&
          (!best.trailer || c.score.score >= best.score.score ||
           c.score.score * c.score.share >= best.score.score * best.score.share)) {
        if (best.trailer) best.trailer->Release();
        best = c;
        c.trailer->AddRef();
      }
      if (!c.accepted) {
        c.trailer->Release();
        continue;
      }
      if (last.trailer) last.trailer->Release();
      last = c;
    }
    walks.stack.Clear();
    walks.leaf.Clear();
    walks.owner.Clear();
    walks.verdicts.Clear();
    walks.parsed.Clear();
    const Candidate* candidate = best.trailer ? &best : last.trailer ? &last : nullptr;
    if (candidate && DictCountOf(candidate->trailer) > 0) {
      PdfObject* copy = CloneObject(candidate->trailer, false);
      if (!copy) return kPdfOutOfMemory;
      trailer.Reset(copy);
      limit = candidate->limit;
    } else {
      // No candidate passed: the trailer of the whole file, so that Info, ID and Encrypt are not lost,
      // with its Root pointed at the last catalog of the file when it names no catalog.
      PdfObject* copy = CloneObject(running.Get(), false);
      if (!copy) return kPdfOutOfMemory;
      trailer.Reset(copy);
      if (!scan.BuildObjectIndex(scan.Count())) return kPdfOutOfMemory;
      PdfObject* named = DictionaryOf(scan.Resolve(trailer->FindEntry(PdfAtoms::Root)));
      if (!named || !HasType(named, PdfAtoms::Catalog)) {
        bool found = false;
        if (!RootToLastCatalog(scan, trailer.Get(), found)) return kPdfOutOfMemory;
        if (!found) {
          // The catalog may sit in an object stream whose table is lost: looked for once the streams
          // are entered, unless the file is encrypted (their data cannot be read before the password).
          if (trailer->FindEntry(PdfAtoms::Encrypt) || !scan.HasObjectStreams()) return kPdfXrefNotFound;
          PdfObject* named = trailer->FindEntry(PdfAtoms::Root);
          if (named && named->RawType() == kPdfReference && named->ObjectNumber() > 0)
            namedRoot = static_cast<uint32_t>(named->ObjectNumber());
          rootInObjectStream = true;
        }
      }
    }
    // Records up to the chosen revision's end, its object streams too (one whose revision lost its
    // cross-reference stream stands after the last trailer); of a number that a directly numbered run
    // of a found section defines, the other records that renumbered runs cover are not taken. A record a direct
    // run covers stays, even when a renumbered run covers it too (entries pointing at each other's
    // objects make both kinds of run over the same records).
    QKArray<uint32_t> numbers;
    QKArray<uint32_t> direct;
    if (!direct.InsertCopies(0, scan.Count(), 0) || !use.InsertCopies(0, scan.Count(), 0)) return kPdfOutOfMemory;
    for (uint32_t i = 0; i < scan.Count(); ++i) {
      const ScanRecord* r = scan.At(i);
      use[i] = r->position <= limit && !marks.LeftOut(i);
    }
    for (uint32_t m = 0; m < scan.MatchCount(); ++m) {
      const SectionMatch& match = scan.Match(m);
      if (!use[match.record]) continue;
      for (const MatchRun& run : scan.Runs(match))
        if (run.numberOffset == 0)
          for (uint32_t i = run.firstRecord; i <= run.lastRecord; ++i) {
            if (!scan.At(i)->IsObject()) continue;
            direct[i] = 1;
            if (!numbers.Add(scan.At(i)->objectNumber)) return kPdfOutOfMemory;
          }
    }
    std::sort(numbers.begin(), numbers.end());
    for (uint32_t m = 0; m < scan.MatchCount(); ++m) {
      const SectionMatch& match = scan.Match(m);
      if (!use[match.record]) continue;
      // A table with a row it could not read is off by that row, not renumbered.
      if (match.rowsUnread) continue;
      for (const MatchRun& run : scan.Runs(match))
        if (run.numberOffset != 0)
          for (uint32_t i = run.firstRecord; i <= run.lastRecord; ++i)
            if (scan.At(i)->IsObject() && !direct[i] &&
                std::binary_search(numbers.begin(), numbers.end(), scan.At(i)->objectNumber))
              use[i] = 0;
    }
  }

  // The selected records in file order; a later definition of a number replaces the earlier one,
  // except that a cross-reference stream does not replace an object and a value cut off (a string
  // that ran over later objects) does not replace a whole one. They are entered by number, so
  // that the section's runs grow at their ends whatever order the file has. What the entries need of a
  // record is copied while the records are read in file order: in number order they would be reached
  // here and there through memory when the file's order is another.
  struct Selected {
    int64_t position;
    uint32_t number;
    uint16_t generation;
    uint8_t type;  // a ScanRecordType
    uint8_t cut;
  };
  // What the choice read goes before the table takes its memory: the marks, the sections found, their
  // matches and the index, and the values the walks parsed. The array is sized once.
  FreeDiscarding(marks.bits);
  const bool all = use.count == 0;
  uint32_t selectedCount = 0;
  for (uint32_t i = 0; i < scan.Count(); ++i) selectedCount += (all || use[i]) && scan.At(i)->IsObject();
  QKArray<Selected> selected;
  if (!selected.Reserve(selectedCount)) return kPdfOutOfMemory;
  for (uint32_t i = 0; i < scan.Count(); ++i) {
    ScanRecord* r = scan.At(i);
    if (!all && !use[i]) continue;
    if (r->type == kScanXref) section->fileOffset = r->position;
    if (r->IsObject() && !selected.Add({r->position, r->objectNumber, r->generation, static_cast<uint8_t>(r->type), r->cut}))
      return kPdfOutOfMemory;
  }
  FreeDiscarding(use);
  scan.ReleaseRebuildData();
  if (!StableSortByNumber(selected, [](const Selected& s) { return s.number; })) return kPdfOutOfMemory;
  for (uint32_t k = 0; k < selected.count;) {
    uint32_t next = k;
    const Selected* winner = nullptr;
    for (; next < selected.count && selected[next].number == selected[k].number; ++next) {
      const Selected* r = &selected[next];
      if (!winner || (r->type != kScanXrefStream && (!r->cut || winner->cut))) winner = r;
    }
    k = next;
    XrefRecord* e = NewEntry(section, winner->number, kXrefInUse, winner->position, winner->generation);
    if (!e) return kPdfOutOfMemory;
    if (winner->type == kScanObjStm) {
      e->flags |= kEntryUnpackObjStm;
      hasObjectStreams = true;
    }
    if (FAILED(section->Insert(e))) {
      XrefRecord::Destroy(e);
      return kPdfOutOfMemory;
    }
  }
  section->UpdateRange();
  FreeDiscarding(selected);
  if (rootInObjectStream) {
    uint32_t catalog = 0;
    HRESULT hr = FindCatalogInObjectStreams(section, namedRoot, catalog);
    if (FAILED(hr)) return hr;
    if (catalog == 0) return kPdfXrefNotFound;
    PdfObject* root = PdfObject::NewReference(static_cast<int32_t>(catalog), 0);
    if (!root || !trailer->SetEntryTake(PdfAtoms::Root, root)) return kPdfOutOfMemory;
  }
  *trailerOut = trailer.Detach();
  return S_OK;
}

HRESULT DocumentRepair::RelocateEntries() {
  FileScan* scan = doc_->scan_;
  if (!scan || scan->Count() == 0) return 1;
  if (!scan->BuildObjectIndex(scan->Count())) return kPdfOutOfMemory;
  bool moved = false;
  XrefWalk walk(doc_->head_);
  for (XrefSection* s = walk.Next(); s; s = walk.Next()) {
    if (s->kind == XrefSection::kInMemory) continue;
    for (XrefRun* run : s->runs) {
      for (XrefRecord* e : run->entries) {
        if (!e || e->type != kXrefInUse || e->offset <= 0 || (e->flags & kXrefLoadBits)) continue;
        const int32_t i = scan->FindRecordByPosition(e->offset);
        if (i >= 0 && scan->At(static_cast<uint32_t>(i))->objectNumber == e->Number()) continue;
        const ScanRecord* r = scan->FindObject(e->Number());
        if (!r || (e->offset >= r->start && e->offset <= r->position)) continue;
        e->offset = r->position;
        e->placedByScan = 1;
        e->flags = static_cast<uint8_t>((e->flags & ~kXrefLoadBits) | kEntryCorrected);
        moved = true;
      }
    }
  }
  if (walk.Failed()) return kPdfOutOfMemory;
  return moved ? S_OK : 1;
}

template <typename Visit>
HRESULT DocumentRepair::VisitObjectStreamMembers(XrefRecord* entry, bool values, Visit&& visit) {
  ObjectHolder* holder = entry->GetHolder();
  if (!holder) return kPdfOutOfMemory;
  HRESULT hr = holder->Load();
  if (FAILED(hr)) {
    doc_->AddDamage(kDamageObjectLoadFailed);
    return hr;
  }
  PdfObject* stream = holder->object;
  PdfObject* dictionary = stream->Stream() ? stream->Stream()->dictionary : nullptr;
  if (!dictionary) {
    doc_->AddDamage(kDamageXrefDamaged);
    return kPdfInvalidObjectStructure;
  }
  PdfObject* nObject = dictionary->FindEntry(PdfAtoms::N);
  PdfObject* firstObject = dictionary->FindEntry(PdfAtoms::First);
  auto bad = [&](HRESULT code) {
    doc_->AddDamage(kDamageObjectLoadFailed);
    return code;
  };
  if (!nObject || !nObject->Loaded() || nObject->RawType() != kPdfInteger || nObject->IntValue() <= 0 || !firstObject ||
      !firstObject->Loaded() || (firstObject->RawType() != kPdfInteger && firstObject->RawType() != kPdfInt64) ||
      firstObject->Int64Value() < 1)
    return bad(kPdfInvalidObjectStream);
  const int64_t count = nObject->IntValue();
  const int64_t first = firstObject->Int64Value();
  // As the loads read members: parsed as decoded, never held whole (a small stream may decode to
  // gigabytes), and the member table alone when no value is asked for.
  IFilterReader* reader = nullptr;
  hr = OpenRewoundStreamReader(stream, &reader, 0, kDecodedBytes);
  if (FAILED(hr)) return bad(IsStopping(hr) ? hr : kPdfInvalidObjectStream);
  struct ReaderHold {
    IFilterReader* reader;
    ~ReaderHold() { reader->Release(); }
  } held{reader};
  FilterReaderByteSource source(reader);
  Tokenizer tk;
  tk.SetSource(&source);
  struct Pair {
    uint32_t number;
    uint32_t index;
    int64_t offset;
  };
  QKArray<Pair> pairs;
  // A table that does not hold its N pairs gives no member: the stream is not what it claims.
  for (int64_t i = 0; i < count; ++i) {
    int32_t s = tk.NextToken();
    if (s < 0) return bad(IsStopping(s) ? s : kPdfInvalidObjectStream);
    if (tk.Kind() != kTokenInteger || tk.IntValue() <= 0) return bad(kPdfInvalidObjectStream);
    const uint32_t number = static_cast<uint32_t>(tk.IntValue());
    s = tk.NextToken();
    if (s < 0 || (tk.Kind() != kTokenInteger && tk.Kind() != kTokenInt64) || tk.TokenInt() < 0)
      return bad(s < 0 && IsStopping(s) ? s : kPdfInvalidObjectStream);
    if (!pairs.Add({number, pairs.count, first + tk.TokenInt()})) return bad(kPdfOutOfMemory);
  }
  HRESULT status = S_OK;
  // A number listed twice is the first listing's, as for the loads.
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.number != b.number ? a.number < b.number : a.index < b.index; });
  for (uint32_t k = 1, previous = pairs.count ? pairs[0].number : 0; k < pairs.count; ++k) {
    const uint32_t number = pairs[k].number;
    if (number == previous) pairs[k].number = 0;
    previous = number;
  }
  // Values are read in the order of their offsets, so that the data are decoded once whatever order
  // the table gives; without values, in the table's order.
  std::sort(pairs.begin(), pairs.end(), [values](const Pair& a, const Pair& b) {
    if (values && a.offset != b.offset) return a.offset < b.offset;
    return a.index < b.index;
  });
  ObjectStreamMemberParser members(tk, source);
  for (uint32_t k = 0; k < pairs.count; ++k) {
    const Pair& pair = pairs[k];
    if (pair.number == 0 || pair.number == entry->Number()) continue;
    PdfObjectPtr value;
    if (values) {
      const int32_t s = members.Parse(pair.offset, k + 1 < pairs.count ? pairs[k + 1].offset : -1, value);
      if (s < 0 && IsStopping(s)) return bad(s);
      if (s < 0) {
        // Only this member is lost.
        status = kPdfInvalidObjectStructure;
        continue;
      }
    }
    hr = visit(pair.number, pair.index, value.Get());
    if (FAILED(hr)) return bad(hr);
  }
  return FAILED(status) ? bad(status) : S_OK;
}

HRESULT DocumentRepair::GatherObjectStreamMembers(XrefRecord* entry, MemberGathering& gathering) {
  XrefSection* head = doc_->head_;
  return VisitObjectStreamMembers(entry, false, [&](uint32_t number, uint32_t index, PdfObject*) -> HRESULT {
    // A definition in the file after the stream is newer and stays, unless a member of a stream read
    // before has replaced it already (then the later stream's member replaces that one).
    XrefRecord* existing = head->FindEntry(number);
    const bool replaces = !existing || existing->type != kXrefInUse || existing->offset <= entry->offset;
    if (!gathering.members.Reserve(gathering.members.count + 1)) return kPdfOutOfMemory;
    XrefRecord* e = NewEntry(head, number, kXrefCompressed, entry->Number(), static_cast<uint16_t>(index));
    if (!e) return kPdfOutOfMemory;
    gathering.members.Add({uint64_t{number} << 32 | uint64_t{gathering.members.count} << 1 | replaces, e});
    if (replaces) {
      const uint32_t* at = std::lower_bound(gathering.streams.begin(), gathering.streams.end(), number);
      if (at != gathering.streams.end() && *at == number) gathering.replaced[static_cast<uint32_t>(at - gathering.streams.begin())] = 1;
    }
    return S_OK;
  });
}

HRESULT DocumentRepair::FindCatalogInObjectStreams(XrefSection* section, uint32_t named, uint32_t& number) {
  number = 0;
  QKArray<XrefRecord*> streams;
  for (XrefRun* run : section->runs)
    for (XrefRecord* e : run->entries)
      if (e && (e->flags & kEntryUnpackObjStm) && !streams.Add(e)) return kPdfOutOfMemory;
  std::sort(streams.begin(), streams.end(),
            [](const XrefRecord* a, const XrefRecord* b) { return a->offset < b->offset; });
  bool namedFound = false;
  for (XrefRecord* stream : streams) {
    if (Cancelled()) return kPdfCancelled;
    HRESULT hr = VisitObjectStreamMembers(stream, true, [&](uint32_t member, uint32_t, PdfObject* value) -> HRESULT {
      XrefRecord* existing = section->FindEntry(member);
      if (existing && existing->type == kXrefInUse && existing->offset > stream->offset) return S_OK;
      if (!value || value->RawType() != kPdfDictionary || !HasType(value, PdfAtoms::Catalog)) return S_OK;
      if (!namedFound) number = member;
      namedFound = namedFound || member == named;
      return S_OK;
    });
    if (IsStopping(hr)) return hr;
    // The member table is read again when the open unpacks the streams.
    if (ObjectHolder* h = stream->holder) TryUnload(h);
  }
  return S_OK;
}

bool DocumentRepair::CollectLoadedHolders(QKArray<ObjectHolder*>& holders) {
  XrefWalk walk(doc_->head_);
  for (XrefSection* s = walk.Next(); s; s = walk.Next())
    for (XrefRun* run : s->runs)
      for (XrefRecord* e : run->entries)
        if (e && e->holder && e->holder->entry == e && e->holder->object && !e->holder->object->IsNotLoaded() &&
            !holders.Add(e->holder))
          return false;
  if (walk.Failed()) return false;
  std::sort(holders.begin(), holders.end());
  return true;
}

HRESULT DocumentRepair::UnpackAllObjectStreams() {
  // In file order, so that a later stream's definition of a number replaces an earlier one's.
  struct Marked {
    int64_t offset;
    uint32_t number;
  };
  QKArray<Marked> marked;
  XrefWalk walk(doc_->head_);
  for (XrefSection* s = walk.Next(); s; s = walk.Next())
    for (XrefRun* run : s->runs)
      for (XrefRecord* e : run->entries)
        if (e && (e->flags & kEntryUnpackObjStm) && !marked.Add({e->offset, e->Number()})) return kPdfOutOfMemory;
  if (walk.Failed()) return kPdfOutOfMemory;
  if (marked.count == 0) return S_OK;
  std::sort(marked.begin(), marked.end(), [](const Marked& a, const Marked& b) { return a.offset < b.offset; });
  if (Cancelled()) return kPdfCancelled;
  // Objects read while members still lack their entries (the streams, and what reading their data
  // touches) took references to members as null; those read here are given up afterwards, to load
  // again against the whole table, so that they read as they will after any later unload.
  QKArray<ObjectHolder*> loadedBefore;
  if (!CollectLoadedHolders(loadedBefore)) return kPdfOutOfMemory;
  // The members of all streams are gathered, then entered in one merge.
  MemberGathering gathering;
  struct Release {
    MemberGathering& g;
    ~Release() {
      for (const MemberGathering::Member& m : g.members) XrefRecord::Destroy(m.entry);
    }
  } release{gathering};
  for (const Marked& m : marked)
    if (!gathering.streams.Add(m.number)) return kPdfOutOfMemory;
  std::sort(gathering.streams.begin(), gathering.streams.end());
  gathering.streams.count = static_cast<uint32_t>(
      std::unique(gathering.streams.begin(), gathering.streams.end()) - gathering.streams.begin());
  if (!gathering.replaced.InsertCopies(0, gathering.streams.count, 0)) return kPdfOutOfMemory;
  HRESULT result = S_OK;
  for (const Marked& m : marked) {
    XrefRecord* e = doc_->head_->FindEntry(m.number);
    if (!e || !(e->flags & kEntryUnpackObjStm)) continue;
    // A member of a stream read before replaced this stream's entry.
    const uint32_t* at = std::lower_bound(gathering.streams.begin(), gathering.streams.end(), m.number);
    if (gathering.replaced[static_cast<uint32_t>(at - gathering.streams.begin())]) continue;
    if (Cancelled()) return kPdfCancelled;
    e->flags = static_cast<uint8_t>(e->flags & ~kEntryUnpackObjStm);
    HRESULT hr = GatherObjectStreamMembers(e, gathering);
    if (IsStopping(hr)) return hr;
    if (FAILED(hr)) result = ToWarningStatus(hr);
  }
  if (Cancelled()) return kPdfCancelled;
  // Of the members given one number, the last read is entered when any of them replaces what the
  // section holds (once one has, every later one replaces its predecessor).
  QKArray<MemberGathering::Member>& members = gathering.members;
  std::sort(members.begin(), members.end(),
            [](const MemberGathering::Member& a, const MemberGathering::Member& b) { return a.key < b.key; });
  QKArray<XrefRecord*> entered;
  if (!entered.Reserve(members.count ? members.count : 1)) return kPdfOutOfMemory;
  for (uint32_t k = 0; k < members.count;) {
    const uint64_t number = members[k].key >> 32;
    uint32_t w = k;
    bool replaces = members[k].key & 1;
    while (w + 1 < members.count && members[w + 1].key >> 32 == number) {
      ++w;
      replaces = replaces || (members[w].key & 1);
    }
    if (replaces) {
      entered.Add(members[w].entry);
      members[w].entry = nullptr;
    }
    k = w + 1;
  }
  if (FAILED(doc_->head_->InsertSorted(entered.items, entered.count))) {
    for (XrefRecord* e : entered) XrefRecord::Destroy(e);
    return kPdfOutOfMemory;
  }
  XrefWalk clear(doc_->head_);
  for (XrefSection* s = clear.Next(); s; s = clear.Next())
    for (XrefRun* run : s->runs)
      for (XrefRecord* e : run->entries) {
        if (!e) continue;
        e->flags = static_cast<uint8_t>(e->flags & ~kEntryUnpackObjStm);
        ObjectHolder* h = e->holder;
        if (h && h->entry == e && h->object && !h->object->IsNotLoaded() &&
            !std::binary_search(loadedBefore.begin(), loadedBefore.end(), h))
          TryUnload(h);
      }
  doc_->head_->UpdateRange();
  return result;
}

}  // namespace qk::pdf
