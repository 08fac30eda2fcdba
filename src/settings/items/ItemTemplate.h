// Compiled template records of settings items, their value specifications, the sorted case tables of
// named values, and the value test that setters and item construction apply.
//
// Records are produced by the template compiler and stay at one address for as long as the compiled
// template (or a detached copy) that owns them. Member and element runs end with an all-zero record.
//
// Case values are IEEE 754 doubles held as their 8-byte bit patterns, whatever the type of the item that
// uses them: an integer item converts a case value to its own type when it is set by name, and converts
// its value to a double when it looks for the name of its value, so that both directions and the value
// test agree.
#pragma once

#include <atomic>
#include <cstdint>

namespace qk::settings {

// Template record flags.
inline constexpr uint32_t kTemplateTemporary = 0x1;  // "temp"
inline constexpr uint32_t kTemplateInline = 0x2;     // an included item set standing for its members
inline constexpr uint32_t kTemplateLoose = 0x8;      // "loose": any member name, all of the first child

struct ValueSpecRecord;

struct ItemTemplate {
  const char16_t* name;  // interned; null for inline entries and the terminator
  int32_t type;          // type code; 0 only in the terminator
  uint32_t flags;        // kTemplate* bits
  // Bool: default in the low byte; Int: int32; Int64: int64; Double: the double's bits; String: pointer
  // to the default text; Dictionary and inline entries: member count (terminator not counted).
  uint64_t value;
  // Dictionary and inline entries: first member record; Array: first element record; other types: the
  // value specification (null when there is none).
  const void* link;

  bool IsTemporary() const { return (flags & kTemplateTemporary) != 0; }
  bool IsLoose() const { return (flags & kTemplateLoose) != 0; }
  bool IsInline() const { return (flags & kTemplateInline) != 0; }
  const ValueSpecRecord* ValueSpec() const;
  const ItemTemplate* Children() const { return static_cast<const ItemTemplate*>(link); }
  double DefaultDouble() const;
  const char16_t* DefaultText() const;  // null reads as empty

  // The i-th member template of a dictionary template, inline entries expanded (a loose template answers
  // its first child for every index); null past the end.
  const ItemTemplate* FindChild(uint32_t index) const;
  // Member count with inline entries expanded.
  uint32_t ChildCount() const;
  // The member template of that name (inline entries expanded); null when none.
  const ItemTemplate* FindChildByName(const char16_t* name, uint32_t length) const;
};

// Binary search over count sorted entries; compare(i) orders the key against entry i (negative, 0 or
// positive). The index of the match, or the one's complement of the key's insertion position. Serves
// the case tables, the object-class table and the member maps.
template <class Compare>
int32_t SortedSearch(uint32_t count, Compare compare) {
  uint32_t lo = 0;
  uint32_t hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int c = compare(mid);
    if (c == 0) return static_cast<int32_t>(mid);
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return ~static_cast<int32_t>(lo);
}

// Order of byte keys: the shorter first, then by memcmp.
int CompareKeys(const void* a, uint32_t aLength, const void* b, uint32_t bLength);

// A pair of doubles of a value specification: one range, or the separator / terminator entry.
struct RangeEntry {
  double first;
  double second;
};

// Kinds of ValueSpecRecord.
inline constexpr int32_t kRangesNone = 0;
inline constexpr int32_t kRangesAdmissibleFirst = 1;
inline constexpr int32_t kRangesExcludedOnly = 2;
// Bits of the NaN that marks the separator (second bound) and the terminator (first bound).
inline constexpr uint64_t kRangeMarkerBits = 0x7FFFFFFFFFFFFFFFull;

struct ValueSpecRecord {
  std::atomic<uintptr_t>* cases;  // the case-table cell, may be null
  int32_t kind;                   // kRanges*
  RangeEntry entries[1];          // kind != 0: the ranges, separator and terminator (see the header)
};

struct CaseEntry {
  char* name;       // owned copy of the wide name bytes including the terminating null
  uint32_t length;  // bytes: 2 * characters + 2
  uint64_t value;   // 8-byte pattern (a double's bits for template cases)
};
static_assert(sizeof(CaseEntry) == 24);

// One name-value pair of a case list; a null name ends the list.
struct CasePair {
  const char16_t* name;
  uint64_t value;
};

// A static case list: identifier and display name, then pairs ended by a null name.
struct StaticCaseList {
  const char* identifier;
  const char* displayName;  // may be null
  const CasePair* pairs;
};

// Sorted name-to-value table (by byte length, then by the bytes). Immutable once built.
class CaseTable {
 public:
  CaseEntry* entries = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  char* text = nullptr;  // display name, owned when ownsText
  bool ownsText = false;

  // A table of the pairs up to the first null name; a later duplicate name replaces the value; a pair
  // that cannot be stored for lack of memory is skipped. Null when the table itself cannot be made.
  static CaseTable* Build(const CasePair* pairs, const char* displayText, bool copyText);
  // Deep copy; null when memory runs out (nothing leaks).
  static CaseTable* Copy(const CaseTable* table);
  static void Free(CaseTable* table);

  // Index of the name, or the one's complement of its insertion position.
  int32_t Find(const void* nameBytes, uint32_t byteLength) const;
};

// A case-table cell: 0 empty; bit 63 set: a built CaseTable; else a StaticCaseList built on first use.
using CaseCell = std::atomic<uintptr_t>;
inline constexpr uintptr_t kCellBuiltBit = uintptr_t(1) << 63;

namespace cell {
// The built table (building a static list's when build is set); null for an empty cell or failure.
const CaseTable* Table(CaseCell* cell, bool build);
// A new heap cell holding a built copy; null when memory runs out.
CaseCell* Copy(CaseCell* cell);
// Frees a built table and empties the cell; a static list is left alone.
void Free(CaseCell* cell);
// Frees a heap cell made by Copy (and its table).
void Delete(CaseCell* cell);
// Sets the cell to a built table.
void SetBuilt(CaseCell* cell, CaseTable* table);
const char* DisplayName(CaseCell* cell);
}  // namespace cell

// The name of the case whose value bits equal the key; null when none.
const char16_t* CaseNameOfValue(CaseCell* cell, uint64_t key);
// The case value of that name (exact, letter case included); null without specification, cell or case.
const uint64_t* CaseValueOfName(const ItemTemplate* tmpl, const char16_t* name, int32_t length);
// Whether the value passes the template's value specification (see docs/decisions.md, Settings).
bool ValueCheck(const ItemTemplate* tmpl, double value);

}  // namespace qk::settings
