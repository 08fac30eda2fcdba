// Repair of a damaged file: the whole-file scan, the chain's validation against it, the object table
// rebuilt from it, the relocation of wrong offsets, and the checks that run once a table exists.
// Internal to the document library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "pdf/document/DocumentInternal.h"
#include "pdf/document/repair/XrefRows.h"
#include "platform/MemoryOs.h"
#include "qkcrt/QKAllocator.h"

namespace qk::pdf {

// True once the thread's caller asked the running open, load or repair to stop.
inline bool Cancelled() { return ThreadProgressContext::Current().IsCancelled(); }

// Frees an array of the repair's, a few bytes per object of the file, with its pages given back at
// once: freed whole, they would wait resident among the allocator's idle regions through the save.
template <typename T>
void FreeDiscarding(QKArray<T>& array) {
  if (array.items) platform::MemDiscardPages(array.items, size_t{array.capacity} * sizeof(T));
  array.Clear();
}

// The document entry of an indirect object, or null.
inline XrefRecord* EntryOf(PdfObject* o) {
  ObjectHolder* h = o && o->IsIndirectObject() ? o->Holder() : nullptr;
  return h ? static_cast<XrefRecord*>(h->entry) : nullptr;
}

// A dictionary itself, a stream's dictionary, or null.
inline PdfObject* DictionaryOf(PdfObject* o) {
  if (!o) return nullptr;
  if (o->RawType() == kPdfDictionary) return o;
  if (auto* s = o->Stream()) return s->dictionary;
  return nullptr;
}

// Keys of a found trailer that describe only its own section (its stream's too): the trailer the rebuild
// merges from the found ones takes none of them, and Size only as the largest of all.
inline bool DescribesOwnSection(PdfAtom key) {
  switch (key) {
    case PdfAtoms::DecodeParms:
    case PdfAtoms::Filter:
    case PdfAtoms::Index:
    case PdfAtoms::Prev:
    case PdfAtoms::Size:
    case PdfAtoms::Type:
    case PdfAtoms::W:
    case PdfAtoms::XRefStm:
    case PdfAtoms::Length: return true;
    default: return false;
  }
}

// What a scan record stands for. Object records are the types above kScanHeaderOnly.
enum ScanRecordType : uint32_t {
  kScanEof = 2,             // "%%EOF"
  kScanStartXref = 3,       // "startxref" and the number after it
  kScanXref = 4,            // the keyword "xref"
  kScanTrailer = 5,         // "trailer" and its dictionary (KeepTrailer's part of it)
  kScanTrailerDamaged = 6,  // the same, the dictionary broken
  kScanHeaderOnly = 7,      // "n g obj" without a value
  kScanNoEndObj = 8,        // a value followed by neither "endobj" nor "stream"
  kScanObject = 9,
  kScanCatalog = 10,
  kScanStream = 11,
  kScanObjStm = 12,
  kScanXrefStream = 13,
};

// One per object of the file: kept to 40 bytes. The rows of a section found at a record are the scan's
// (FileScan::FoundSection), as few records have them.
struct ScanRecord {
  int64_t start = 0;     // where the scan stood before the whitespace ahead of the first word
  int64_t position = 0;  // the first word (an object: its number)
  int64_t end = 0;       // objects: the byte after the object as classified
  // The parsed dictionary (or stream dictionary), one reference, or null: kept by the scan only for
  // trailers, cross-reference streams and security dictionaries; others are parsed on demand.
  PdfObject* object = nullptr;
  uint32_t objectNumber = 0;
  uint16_t generation = 0;
  uint8_t mark = 0;        // work mark of the rebuild's walks
  uint8_t cut : 1 = 0;     // objects: the value ran over later lines and ends at end instead
  uint8_t parsed : 1 = 0;  // object was parsed on demand (ParsedObject) and goes with ReleaseParsedObjects
  uint8_t type : 6 = 0;    // a ScanRecordType

  bool IsObject() const { return type > kScanHeaderOnly; }
};
static_assert(kScanXrefStream < 64, "ScanRecord::type holds every ScanRecordType");

// A run of a found section's in-use entries (in offset order) that meets consecutive object records
// whose numbers are the entries' numbers plus numberOffset.
struct MatchRun {
  uint32_t firstEntry = 0;
  uint32_t firstRecord = 0;  // record indexes
  uint32_t lastRecord = 0;
  uint32_t length = 0;
  int64_t numberOffset = 0;
  bool exact = false;   // every entry's offset lies inside its record's range
  bool inside = false;  // every record lies inside the section's revision
};

// How a section found by the scan agrees with the scanned objects, and what the rebuild needs of its
// rows once they are gone (the scan gives them up after matching: a file of many updates has as many).
struct SectionMatch {
  uint32_t record = 0;                 // the section's record
  uint32_t revisionFirst = 0;          // record indexes of its revision: after the "%%EOF" before it
  uint32_t revisionLast = 0;           // up to the "%%EOF" after it
  uint32_t inUse = 0;                  // its in-use entries, its own stream object left out
  uint32_t firstRun = 0;               // its maximal runs, by first entry (FileScan::Runs)
  uint32_t runCount = 0;
  uint32_t covered = 0;                // by the chosen runs: records shared by none, best weighed
  uint32_t coveredExact = 0;
  uint32_t coveredInside = 0;
  bool endsRevision = false;           // its last chosen run ends at the end of its revision
  bool rowsUnread = false;             // as XrefRows::rowsUnread
  bool trailerRead = false;            // as XrefRows::trailerRead
  bool hasRows = false;                // a row of any type
  bool hasRowInUse = false;            // a row in use or compressed

  bool CoversAll() const { return inUse > 0 && covered == inUse; }
  // Every in-use entry is covered by an exact run inside the revision.
  bool Consistent() const { return CoversAll() && coveredExact == inUse && coveredInside == inUse; }
};

struct SkimFacts {
  bool strings = false;  // it holds a string (an empty one too)
  bool catalog = false;  // its top level's Type is the name Catalog
};

// Passes over a dictionary or array in the plainest syntax without making its objects, ending where the
// parser would end it: 1 for such a value whose top level names neither Filter nor Length and Type at
// most once, 0 for any other (the caller parses it whole), or a stopping status. That syntax leaves the
// parser nothing to drop or mend: every key a name, a reference two integers and "R", no keyword but
// true, false and null, no glued or overlong token, no deep nesting.
int32_t SkimPlainComposite(Tokenizer& tk, SkimFacts& facts);

// SkimPlainComposite over bytes in hand from at to size, for a file's many small objects: it takes
// only tokens the tokenizer reads the same way whatever bytes follow (brackets, names without
// escapes, unsigned integers of up to nine digits, keywords), each ended among the bytes. 1 with end
// the byte after the value where SkimPlainComposite would answer 1 with the same facts; 0 leaves the
// value to it.
// plainStrings: strings without parentheses or escapes inside are taken too (the tokenizer reads them the
// same way whatever follows once their closing parenthesis stands among the bytes).
int32_t SkimPlainBytes(const uint8_t* bytes, uint32_t size, uint32_t at, SkimFacts& facts, uint32_t& end,
                       bool plainStrings = false);

// A plain value (SkimPlainBytes from at) and the word after it as the tokenizer reads it, all among the
// bytes: 1 with words filled, 0 when the tokenizer is to decide (also for a comment or "stream" after the
// value).
struct PlainObjectWords {
  uint32_t valueEnd = 0;
  uint32_t word = 0;
  uint32_t wordEnd = 0;
  bool endobj = false;  // the word is "endobj"
};
int32_t SkimPlainObject(const uint8_t* bytes, uint32_t count, uint32_t at, bool plainStrings, SkimFacts& facts,
                        PlainObjectWords& words);

struct BoundedTokenizer;

// How far the members of an object stream of `stored` bytes are read in its decoded data: within what the
// stored bytes can give through one filter (deflate expands at most about a thousandfold, the text of
// members far less) or within the budget the repair scan has for the file. Offsets gigabytes into the
// data of a few stored bytes read as the end of the data, not after decoding them, while a large valid
// stream of well-compressed members is read whole.
int64_t ObjectStreamDecodingLimit(int64_t fileSize, int64_t stored);

// What the scan may read or decode beyond its first pass over the file: the further passes, strings and
// values read again, the Lengths' tries and the object streams decoded for them. A job that the budget
// cannot pay (Affords) is not started, and each pays what it took (Pay), so that however a hostile file
// mixes them the scan reads its pass and at most For(size) bytes more.
class ScanBudget {
 public:
  // Up to 7 passes after the first, and what one pass's jobs could take each on their own (strings
  // read over twice the file, values read again twice the file, object streams decoded the file's
  // size), each with a small file's allowance.
  static constexpr int64_t kFileReads = 12;
  static constexpr int64_t kAllowance = int64_t{12} << 20;
  // Of that, a pass decodes object streams for at most the file's size and a third of the allowance.
  static constexpr int64_t kDecodeAllowance = kAllowance / 3;
  enum Job { kRead, kDecode };

  static int64_t For(int64_t fileSize) { return kFileReads * fileSize + kAllowance; }
  void Reset(int64_t fileSize) {
    fileSize_ = fileSize;
    left_ = For(fileSize);
    StartPass();
  }
  void StartPass() { decodeLeft_ = fileSize_ + kDecodeAllowance; }
  // What a job of the kind may still take.
  int64_t Left(Job job = kRead) const { return job == kDecode ? std::min(left_, decodeLeft_) : left_; }
  bool Affords(int64_t bytes, Job job = kRead) const { return bytes <= Left(job); }
  // Pays what a job took (never more than is left).
  void Pay(int64_t bytes, Job job = kRead) {
    bytes = std::clamp<int64_t>(bytes, 0, Left(job));
    if (job == kDecode) decodeLeft_ -= bytes;
    left_ -= bytes;
  }

 private:
  int64_t fileSize_ = 0;
  int64_t left_ = 0;
  int64_t decodeLeft_ = 0;
};

// The scan of a damaged document's file: it walks the file's words once per pass, classifies every object
// it meets, resolves the Lengths that only other objects tell, and keeps what it found as records in file
// order, with an index by object number, for the chain's validation, the rebuild and the loads.
class FileScan {
 public:
  // Bytes of the file already read, [from, from + count), that a tokenizer takes before reading on.
  struct ReadAhead {
    const uint8_t* bytes = nullptr;
    int64_t from = 0;
    uint32_t count = 0;
  };
  FileScan() = default;
  ~FileScan() { Clear(); }
  FileScan(const FileScan&) = delete;
  FileScan& operator=(const FileScan&) = delete;

  // Scans the document's file: 0, a warning, 1 when no cross-reference section was found, or a
  // stopping failure (cancelled, out of memory).
  HRESULT Scan(PdfDocument* document);
  void Clear();

  uint32_t Count() const { return records_.count; }
  ScanRecord* At(uint32_t i) const { return records_[i]; }
  // The index of the object record whose start..position range holds position, or the one's complement
  // of where a record at that position would go.
  int32_t FindRecordByPosition(int64_t position) const;
  // Whether some object record is cut (its value ran over later objects): without one, a load needs no
  // look at the records.
  bool AnyCut() const { return anyCut_; }
  // Indexes the first count records by object number (the later record of a number wins); false when
  // memory runs out. A repeated request for the same count reuses the index.
  bool BuildObjectIndex(uint32_t count);
  // The indexed record of a number, or null; its record index, or -1.
  ScanRecord* FindObject(uint32_t number) const;
  int32_t FindObjectIndex(uint32_t number) const;
  // The record's object parsed from the file (kept in the record till ReleaseParsedObjects); null when it
  // does not parse.
  PdfObject* ParsedObject(ScanRecord* record);
  // Gives up the objects ParsedObject parsed: the scan outlives the rebuild, its walks' objects need not.
  void ReleaseParsedObjects();
  // Gives up the one record's object when ParsedObject parsed it.
  void ReleaseParsedObject(ScanRecord* record);
  // Gives up what only the chain's validation and the rebuild read (the sections' matches, the
  // compressed entries, the index by number); the records stay for the loads.
  void ReleaseRebuildData();
  // Gives up the sections found, once matched: the matches keep what the rebuild needs of them.
  void ReleaseSections();
  // Gives up the sections' matches (part of ReleaseRebuildData), once the rebuild has chosen its
  // records: the table it builds then takes their memory.
  void ReleaseMatches();
  // An indirect reference becomes the scanned object of its number (or null when there is none);
  // any other value is returned as it is.
  PdfObject* Resolve(PdfObject* value);
  // Whether Resolve makes a dictionary of value; a catalog's record answers without parsing it.
  bool ResolvesToDictionary(PdfObject* value);
  // The number of the object stream that holds number according to the compressed entries of the
  // cross-reference streams among the indexed records, when that stream is an indexed object stream
  // record; else 0.
  uint32_t ObjectStreamOf(uint32_t number) const;
  bool HasObjectStreams() const { return hasObjectStreams_; }
  uint32_t SectionCount() const { return sectionCount_; }
  // The match statistics of the sections read, in file order.
  uint32_t MatchCount() const { return static_cast<uint32_t>(matches_.size()); }
  const SectionMatch& Match(uint32_t i) const { return matches_[i]; }
  // The match of the section read at a record index, or null.
  const SectionMatch* MatchOf(uint32_t record) const;
  std::span<const MatchRun> Runs(const SectionMatch& match) const {
    return {runs_.data() + match.firstRun, match.runCount};
  }
  // The record index of the object record at position, or -1.
  int32_t IndexOf(const ScanRecord* record) const;

 private:
  // A stream whose Length is an indirect reference the scan has not resolved yet: its header ("obj"),
  // where its data start, the Length's number, and the line where its string ran over later objects
  // when the Length turns out to be no sound one (-1: none).
  // A stream with a direct Length met where a pending stream's data may still run (text that looks like
  // a stream) has its Length as known and its end instead (known -1: none).
  struct PendingLength {
    ScanRecord* record;
    int64_t header;
    int64_t dataStart;
    int64_t cutLine;
    uint32_t lengthNumber;
    int64_t known = -1;
    int64_t knownEnd = 0;
    // A direct Length that does not reach "endstream": the data run to the next "endstream" that ends
    // data (lexical::EndsStreamData); measured says that a Length was given.
    bool runsOn = false;
    bool measured = true;
    // The scan goes on right after "stream": it walks the data, whose end it does not know yet.
    bool dataWalked = false;
  };
  // What the scan learnt about an object whose header is at header: the length of its stream's data
  // (at least 0), or the line where its value really ended (its one's complement).
  struct Fact {
    int64_t header;
    int64_t value;
    int64_t Length() const { return value; }
    int64_t Cut() const { return value < 0 ? ~value : -1; }
  };

  // What a trailer record keeps of the dictionary (given with its reference): the keys that do not
  // describe only its section, and Size; one equal to the last kept is shared with it (the trailers of a
  // file of many updates repeat each other). One reference.
  PdfObject* KeepTrailer(PdfObject* dictionary);
  HRESULT ScanOnce();
  HRESULT ScanWords(FileTokenizer& file);
  HRESULT Classify(int64_t headerPosition, ScanRecord& record, PendingLength& pending,
                   const ReadAhead* ahead = nullptr);
  // Classify of a plain value (SkimPlainBytes) with the word after it, read from bytes already in
  // hand: true when it classified the record as the tokenizer would have, false when the tokenizer
  // is to decide.
  bool ClassifyPlainBytes(const ReadAhead& ahead, int64_t afterObj, ScanRecord& record);
  // Classify with a tokenizer of its own, for a pass that has none.
  HRESULT ClassifyAlone(int64_t headerPosition, ScanRecord& record, PendingLength& pending, const ReadAhead* ahead);
  // Resolves the pending Lengths from the records found: a Length whose object holds a number at which
  // "endstream" stands becomes a fact. rescan: the facts change what the words say (records
  // inside the data, a value cut), and mayRescan allows another pass; otherwise the records are mended
  // where they are. 0, or a stopping failure.
  HRESULT ResolveLengths(bool mayRescan, bool& rescan);
  HRESULT ResolveLength(const PendingLength& pending, int64_t& length, int64_t& end);
  // Decodes (and decrypts, once the open's password passes) the object streams among the records and
  // reads their integer members, for the Lengths kept in them;
  // the stored and decoded bytes are paid from the budget before they are read. 0, or a stopping failure.
  HRESULT DecodeObjectStreamIntegers();
  // The Encrypt dictionary and the first ID string the latest trailers among the records name, as the
  // scanned objects (null: none).
  void FindEncryption(PdfObject*& encrypt, PdfObject*& id);
  const Fact* FindFact(int64_t header) const;
  // Where a value parsed from position may read up to, and the reading recorded: bytes read again are
  // paid from the budget, so that strings left open in hostile data cannot make the scan quadratic.
  // 0 or a stopping failure.
  HRESULT ValueLimit(int64_t from, int64_t& limit);
  void Charge(int64_t from, int64_t reached);
  void ClearRecords();
  // Gives up what only the passes read (the pending Lengths, the "endstream" words, the facts, the
  // object streams' integers), once the last pass is done.
  void ReleasePassData();
  // Gives up the sections' matches, the compressed entries and the index by number.
  void ReleaseMatchesAndIndexes();
  // False when memory runs out.
  bool AddPending(const PendingLength& pending);
  // The pending Length kept at k, as it was added (dataWalked left out: only the walk reads it).
  PendingLength PendingAt(size_t k) const;
  HRESULT ReadSections();
  // An in-use entry of a section found whose offset holds no record: what the search for its header
  // needs of it, so that the search in file order does not reach into the tables' memory once per entry.
  struct MissedEntry {
    int64_t offset;
    uint32_t number;
  };
  // Adds the objects the word scan missed at those entries' offsets, given in file order (of entries at
  // one offset the first listed is tried first).
  HRESULT AddMissedObjects(const QKArray<MissedEntry>& missed);
  bool IndexCompressedEntries();
  HRESULT MatchSections();
  // What MatchSection works in, kept from section to section.
  struct MatchScratch;
  // A section the scan read: its record, its rows (sectionRows_ from firstRow) and what the reader
  // said of them. A file of many updates has as many, of a few rows each: they take no block each.
  struct FoundSection {
    ScanRecord* record;
    uint32_t firstRow;
    uint32_t rowCount;
    uint32_t streamObjectNumber;  // as XrefRows
    bool rowsUnread;
    bool trailerRead;
  };
  std::span<const XrefRow> RowsOf(const FoundSection& section) const {
    return {sectionRows_.items + section.firstRow, section.rowCount};
  }
  // Throws std::bad_alloc when memory runs out.
  void MatchSection(uint32_t recordIndex, const FoundSection& section, const QKArray<uint32_t>& objects,
                    MatchScratch& scratch, SectionMatch& match);
  // The record added (or the mark it replaced), or null when memory runs out.
  ScanRecord* Add(const ScanRecord& record);
  // The record put after all others whatever its position (the caller restores the order), or null.
  ScanRecord* Append(const ScanRecord& record);
  ScanRecord* NewRecord(const ScanRecord& record);
  // Notes a record whose object was parsed, for ReleaseParsedObjects.
  void NoteParsed(ScanRecord* record);
  // Gives back the record NewRecord made last, when nothing came of it.
  void UndoNewRecord(ScanRecord* record);
  void FreeRecordBlocks();
  // FindRecordByPosition among the first count records.
  int32_t FindRecordByPosition(int64_t position, uint32_t count) const;

  struct IndexItem {
    uint32_t number;
    uint32_t record;
  };
  PdfDocument* document_ = nullptr;
  // The file's size, read once per scan: the word walk asks for it at every word.
  int64_t fileSize_ = 0;
  QKArray<ScanRecord*> records_;
  // Records are carved from blocks that go back together: a scan makes one per object of the file,
  // and they all go at once. Blocks grow from a few records to kMaxBlockRecords.
  void* recordBlocks_ = nullptr;  // linked through their headers
  ScanRecord* blockNext_ = nullptr;
  ScanRecord* blockEnd_ = nullptr;
  uint32_t nextBlockRecords_ = 0;
  BoundedTokenizer* valueTokenizer_ = nullptr;  // Classify's, over one pass of the scan
  PdfObject* lastTrailer_ = nullptr;  // KeepTrailer's last, one reference
  QKArray<IndexItem> index_;  // sorted by number; sparse, so hostile numbers cost nothing
  // For dense numbers: the first index_ item of each number (empty when the numbers are sparse).
  QKArray<uint32_t> firstOf_;
  // Compressed entries of the sections read: {member number, section's record, object stream number},
  // sorted by member number, then record.
  struct CompressedItem {
    uint32_t number;
    uint32_t record;
    int64_t stream;
  };
  QKArray<CompressedItem> compressed_;
  uint32_t indexedCount_ = UINT32_MAX;
  uint32_t sectionCount_ = 0;
  ScanBudget budget_;
  // The furthest byte a value parse of this pass reached: a parse from before it reads again.
  int64_t readTo_ = 0;
  // Once the budget cannot pay a parse's reading again: where the search for the next header started,
  // and that header (or the end of the file).
  int64_t headerFrom_ = -1;
  int64_t headerAt_ = -1;
  // That header, once a value past what the budget pays was read again up to it.
  int64_t rereadTo_ = -1;
  // The data start of the latest pending stream while no "endstream" followed it, else -1.
  int64_t openData_ = -1;
  // The pending Lengths, in half the room: most are a stream whose Length is an indirect reference and
  // nothing more; the others keep the rest in pendingExtras_ (extra: its index plus one, else 0).
  struct PendingEntry {
    ScanRecord* record;
    int64_t header;
    int64_t dataStart;
    uint32_t lengthNumber;
    uint32_t extra;
  };
  struct PendingExtra {
    int64_t cutLine;
    int64_t known;
    int64_t knownEnd;
    bool runsOn;
    bool measured;
  };
  std::vector<PendingEntry, QKAllocator<PendingEntry>> pending_;
  std::vector<PendingExtra, QKAllocator<PendingExtra>> pendingExtras_;
  // The words "endstream" the scan met that may end data, in file order: where each stands, how it
  // stands (lexical::EndstreamFlags) and where the object it ends ends.
  struct Endstream {
    int64_t at;
    uint32_t span;  // from at to the end of the object it ends
    uint8_t flags;
    int64_t End() const { return at + span; }
  };
  QKArray<Endstream> endstreams_;
  // Records the bytes "endstream" at at; whether they end the data being walked.
  bool NoteEndstream(int64_t at, bool& added);
  QKArray<Fact> facts_;  // by header position; kept over the passes of one scan
  // An integer member of an object stream record: its number, the stream's record, its value; sorted by
  // number, then record.
  struct PackedInteger {
    uint32_t number;
    uint32_t record;
    int64_t value;
  };
  QKArray<PackedInteger> packedIntegers_;
  // The records whose objects were parsed (ParsedObject, catalogs kept by the scan), in the order they
  // were: the objects go back in that order, which is the order their memory was taken in, whatever
  // order the file holds them in. parsedUnlisted_: one could not be noted (memory ran out), and the
  // records are walked instead.
  QKArray<ScanRecord*> parsedOrder_;
  bool parsedUnlisted_ = false;
  bool hasObjectStreams_ = false;
  bool anyCut_ = false;
  // The sections read, in record order (a record the scan drops later leaves its section unused).
  std::vector<FoundSection, QKAllocator<FoundSection>> sections_;
  QKArray<XrefRow> sectionRows_;
  std::vector<SectionMatch, QKAllocator<SectionMatch>> matches_;  // in record order
  std::vector<MatchRun, QKAllocator<MatchRun>> runs_;  // the matches' runs, one after the other
};

// Destroys a scan and sets the pointer to null.
void DiscardScan(FileScan*& scan);

// The repair steps, with the document's locks held by the caller.
class DocumentRepair {
 public:
  explicit DocumentRepair(PdfDocument* d) : doc_(d) {}

  // Makes the scan once per document: 1 when it exists already, 0 after a scan, or a stopping failure.
  HRESULT EnsureScan();
  // 0 consistent, 1 consistent with in-use entries at offset 0, 2 inconsistent; or kPdfOutOfMemory.
  HRESULT ValidateChain();
  // Fills the new empty section from the scan and gives its trailer (one reference).
  HRESULT Rebuild(XrefSection* section, PdfObject** trailer, bool& hasObjectStreams);
  // Moves in-use entries whose offset holds no object of their number to the scanned object: 0 when any
  // moved, 1 when none did, kPdfOutOfMemory.
  HRESULT RelocateEntries();
  // Enters the members of every object stream the rebuild marked as compressed entries.
  HRESULT UnpackAllObjectStreams();
  // Verify mode: loads the objects next to every section boundary and the object streams named by
  // compressed entries; findings become damage flags. 0 or a warning, a stopping failure, or
  // kPdfInvalidObjectStream when a named object stream is not listed in use.
  HRESULT VerifyXrefChain();
  // The page tree walk: 0, 1 (nothing can be checked now) or a failure.
  HRESULT CheckPageTree();

 private:
  // The holders of the chain's entries whose objects are loaded, sorted; false when memory runs out.
  bool CollectLoadedHolders(QKArray<ObjectHolder*>& holders);
  // Reads a loaded object stream's member table and calls visit(number, index, value) for each member
  // other than the stream itself, with its value parsed when values is set (else null); a failure of
  // visit ends the walk. The members of a damaged table or value that could be read are still visited.
  template <typename Visit>
  HRESULT VisitObjectStreamMembers(XrefRecord* entry, bool values, Visit&& visit);
  // The members the unpacking gathers before entering them at once; key: number << 32 | order << 1 |
  // whether the member replaces what the section held for its number.
  struct MemberGathering {
    struct Member {
      uint64_t key;
      XrefRecord* entry;
    };
    QKArray<Member> members;
    QKArray<uint32_t> streams;  // the numbers of the streams to unpack, sorted
    QKArray<uint32_t> replaced;  // per stream number: a member gathered replaces its entry
  };
  HRESULT GatherObjectStreamMembers(XrefRecord* entry, MemberGathering& gathering);
  // The number of a catalog inside the object streams the rebuild entered (named when it is one, else
  // the last in file order), or 0.
  HRESULT FindCatalogInObjectStreams(XrefSection* section, uint32_t named, uint32_t& number);
  PdfDocument* doc_;
};

}  // namespace qk::pdf
