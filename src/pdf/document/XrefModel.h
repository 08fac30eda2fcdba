// The cross-reference model: entries of every section in runs of consecutive object numbers, sections
// linked into a tree (older = Prev, companion = XRefStm) that is searched newest first.
//
// Nothing here allocates from a number read from a file: runs grow as entries arrive, a run's initial
// reserve is capped, and the flattened lookup section is built from the entries that exist rather than
// from the highest object number. A reader bounds its memory by creating entries only for rows it has
// actually read.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "pdf/objects/PdfObject.h"
#include "qkcrt/QKAllocator.h"
#include "qkcrt/QKArray.h"

namespace qk::pdf {

class XrefSection;

inline constexpr HRESULT kXrefOutOfMemory = static_cast<HRESULT>(0x821403E8u);

// Entry types.
inline constexpr uint8_t kXrefFree = 0;
inline constexpr uint8_t kXrefInUse = 1;
inline constexpr uint8_t kXrefCompressed = 2;
// The low bits of an entry's flags: the object's role (the security handler's object classes).
inline constexpr uint8_t kRoleMask = 0x0F;
// Entry flags above the role bits.
inline constexpr uint8_t kXrefLoadBits = 0x30;
inline constexpr uint8_t kXrefUseShadowed = 0x40;

// The document layer's record of one object number in one section, with the object model's entry at
// its start (ObjectHolder::entry points at that part).
struct XrefRecord : XrefEntry {
  // Type 1: file position of the object header; type 2: number of the object stream; type 0: next free
  // number; in-memory sections: position in the temporary store, or -1.
  int64_t offset = -1;
  XrefSection* section = nullptr;
  ObjectHolder* holder = nullptr;
  XrefRecord* shadowed = nullptr;  // the same number's entry next in lookup order
  uint8_t type = kXrefFree;
  uint8_t placedByScan = 0;  // the offset is where the repair's scan found the object, not a table's
  // Work mark of a walk that lets the holders it made go as it passes (in the padding: costs no space).
  uint8_t walkMark = 0;

  XrefRecord() { generation = 0xFFFF; }

  // Null when memory runs out.
  static XrefRecord* Create(XrefSection* section, uint32_t objectNumber);
  // Gives the holder back to the shadowed entry, or destroys it, then frees the record.
  static void Destroy(XrefRecord* entry);

  uint32_t Number() const { return static_cast<uint32_t>(objectNumber); }
  // The holder, shared with the shadowed entries; made on first use. Null when memory runs out.
  ObjectHolder* GetHolder();
};

// Entries first, first + 1, ...; a slot may be empty (null).
struct XrefRun {
  QKArray<XrefRecord*> entries;
  uint32_t first = 0;

  uint64_t End() const { return uint64_t{first} + entries.count; }
  bool Contains(uint32_t n) const { return n >= first && n < End(); }
};

class XrefSection {
 public:
  enum Kind : uint32_t { kFromFile = 0, kFlattened = 1, kRebuilt = 2, kInMemory = 4 };
  enum Format : uint32_t { kRebuiltFormat = 0, kNoFormat = 1, kClassicTable = 2, kXrefStream = 3 };
  static constexpr int64_t kNoFileOffset = INT64_MIN;
  // The most entry slots AddRun reserves up front, whatever the caller expects.
  static constexpr uint32_t kMaxRunReserve = 1024;

  int64_t fileOffset = kNoFileOffset;
  XrefSection* older = nullptr;      // owned
  XrefSection* companion = nullptr;  // owned
  PdfObject* trailer = nullptr;      // one reference
  PdfObjectDocument* document = nullptr;
  QKArray<XrefRun*> runs;            // owned
  uint32_t maxObjectNumber = 0;      // over this section and everything below it
  uint32_t highestNumber = 0;
  uint32_t lowestNumber = 0xFFFFFFFFu;
  uint32_t streamObjectNumber = 0;
  uint32_t kind;
  uint32_t format;
  // A classic table's row could not be read as a row (its entries may be off by it, or rows missing):
  // the section does not tell which objects its revision holds, though it reaches its trailer.
  bool rowsUnread = false;

  // Null when memory runs out.
  static XrefSection* Create(uint32_t kind, uint32_t format);
  // Destroys the section with its companion and older sections, without deep recursion.
  static void Destroy(XrefSection* section);

  // For readers, in file order: a new run at the end of the list starting at first, with room reserved
  // for min(expected, kMaxRunReserve) entries. Null when memory runs out. Call Normalize when done.
  XrefRun* AddRun(uint32_t first, uint32_t expected);
  // Appends an entry to a run of this section (the entry's number must be the run's next); false when
  // the run cannot grow, leaving the entry unlinked for the caller to destroy.
  bool AppendToRun(XrefRun* run, XrefRecord* entry);

  // The index of the run holding n, or the one's complement of where a run starting at n would go.
  int32_t FindRun(uint32_t n) const;
  XrefRecord* FindEntry(uint32_t n) const;
  // Stores the entry at its number, replacing (and destroying) an entry there; 0 or kXrefOutOfMemory,
  // the section staying consistent either way. The replaced entry's holder passes to the new entry
  // with its object unloaded (see Normalize too): a value read from the old definition is not the
  // new one's.
  HRESULT Insert(XrefRecord* entry);
  // Stores entries sorted by number, one per number, as Insert would one by one, in one merge with the
  // runs; 0 or kXrefOutOfMemory, which leaves the section as it was and the entries to the caller.
  HRESULT InsertSorted(XrefRecord* const* added, uint32_t count);
  // Sorts and merges the runs (a later run wins a number defined twice, taking the loser's holder as
  // Insert does), drops empty runs, shrinks the storage and updates the range. kXrefOutOfMemory leaves
  // the runs as they were.
  HRESULT Normalize();
  void UpdateRange();

 private:
  XrefSection(uint32_t k, uint32_t f) : kind(k), format(f) {}
  void DestroyOwnRuns();
};

// Visits sections in lookup order: a section, its companion subtree, then its older subtree.
class XrefWalk {
 public:
  explicit XrefWalk(XrefSection* head);
  // The next section, or null at the end (or when memory ran out: see Failed).
  XrefSection* Next();
  bool Failed() const { return failed_; }

 private:
  bool Push(XrefSection* s);
  static constexpr uint32_t kInline = 16;
  XrefSection* inline_[kInline];
  uint32_t depth_ = 0;
  QKArray<XrefSection*> spill_;
  bool failed_ = false;
};

// The first non-empty entry for n in lookup order, or null.
XrefRecord* FindEntryInChain(XrefSection* head, uint32_t n);

// FindEntryInChain from the sections of one chain, remembered per section and number along the older
// links, so that asking every section of a chain of many updates for the numbers its trailer names costs
// no walk down the whole chain each time. Valid while the chain does not change.
class ChainLookup {
 public:
  XrefRecord* Find(XrefSection* from, uint32_t n);
  // The largest file offset among from's subtree (XrefSection::kNoFileOffset when none has one).
  int64_t LargestOffset(XrefSection* from);

 private:
  struct Key {
    const XrefSection* section;
    uint32_t number;
    bool operator==(const Key& k) const { return section == k.section && number == k.number; }
  };
  struct Hash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.section) ^ (static_cast<size_t>(k.number) * 0x9E3779B97F4A7C15ull);
    }
  };
  // Numbers are not answered from the memory once it ran out: the walks then answer.
  bool failed_ = false;
  std::unordered_map<Key, XrefRecord*, Hash, std::equal_to<Key>, QKAllocator<std::pair<const Key, XrefRecord*>>>
      found_;
  std::unordered_map<const XrefSection*, int64_t, std::hash<const XrefSection*>, std::equal_to<const XrefSection*>,
                     QKAllocator<std::pair<const XrefSection* const, int64_t>>>
      largest_;
};
// Fills maxObjectNumber bottom-up; false when memory ran out (numbers then partly updated).
bool ComputeMaxNumbers(XrefSection* head);
// Links every entry to the same number's entry next in lookup order; false when memory ran out.
bool LinkShadowedEntries(XrefSection* head);
// In a hybrid file the classic table lists as free the objects that only its /XRefStm stream knows:
// every free entry of a classic section whose number the companion stream defines is dropped, so that
// the lookup finds the stream's entry. Runs before the chain's entries are linked.
void DropFreeEntriesHiddenByCompanions(XrefSection* head);
// Every entry of the section with a holder and a shadowed entry hands the holder to that entry.
void ReturnHolders(XrefSection* section);
// Puts a flattened lookup section in front of a chain of more than kFlattenAbove sections. True when
// done or not needed; false when memory ran out (the chain is then left as it was and still works).
inline constexpr uint32_t kFlattenAbove = 32;
bool BuildLookupTable(XrefSection** head, XrefSection** flattened);
// Destroys a whole tree and sets the pointer to null.
void FreeSectionTree(XrefSection** head);
// The file position behind an entry: its own for type 1, its object stream's for type 2; 0 otherwise.
int64_t GetFileOffset(const XrefRecord* entry, XrefSection* head);

// True when no direct object inside the value is also held elsewhere (indirect objects do not count), so
// that clearing the value loses nothing that another holder still sees. False when memory runs out.
bool IsUnshared(PdfObject* object);
// Clears a loaded, unshared and (unless ignoreModified) unmodified object so that it loads again on its
// next touch; true when it did.
bool TryUnload(ObjectHolder* holder, bool ignoreModified = false);
// Frees the holder of an object that is not loaded, unchanged and unmarked, and that nothing but the holder
// holds: the object then costs its entry alone until it is asked for again, when GetHolder makes a holder
// anew. Only under the document's critical section, where nobody is between finding an object and taking
// its reference (PdfDocument::GetIndirectObject hands one out with it); true when it did.
bool DropIdleHolder(ObjectHolder* holder);
// TryUnload, after which the holders the cleared value leaves idle go (DropIdleHolder): those of the
// objects it referred to and its own. For objects read only to be looked at or written once.
bool UnloadDroppingHolders(ObjectHolder* holder, bool ignoreModified = false);

}  // namespace qk::pdf
