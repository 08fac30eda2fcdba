/*
 * Answers questions about item templates: their members, defaults, named cases and permitted
 * numbers. Member lookups share one walk that flattens inline dictionaries. Case names start as a
 * static list in an atomic cell and are turned into a sorted table on the first lookup by name;
 * bit 0 of the cell's word tells the two forms apart, and threads racing to build agree through a
 * compare-exchange. ValueCheck consults the cases first and the ranges after them.
 */
#include "settings/items/ItemTemplate.h"

#include <cmath>
#include <cstring>

#include "qkcrt/QKArray.h"
#include "qkcrt/QKMemory.h"
#include "settings/items/ItemTypes.h"

namespace qk::settings {

namespace {

uint32_t WideLength(const char16_t* text) {
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

char* CopyBytes(const void* bytes, uint32_t length) {
  char* copy = static_cast<char*>(qk_malloc(length));
  if (copy != nullptr) std::memcpy(copy, bytes, length);
  return copy;
}

// The length includes the terminating null, so the copy is a complete C string.
char* CopyNarrow(const char* text) {
  if (text == nullptr) return nullptr;
  return CopyBytes(text, static_cast<uint32_t>(std::strlen(text)) + 1);
}

// Growing may move the array, so pointers to entries must not be kept across this call. The
// table's field is replaced only on success.
bool GrowEntries(CaseTable* table, uint32_t need) {
  void* items = table->entries;
  if (!detail::ArrayGrow(&items, table->count, &table->capacity, need, sizeof(CaseEntry))) return false;
  table->entries = static_cast<CaseEntry*>(items);
  return true;
}

CaseTable* NewTable() {
  void* block = qk_malloc(sizeof(CaseTable));
  return block ? new (block) CaseTable() : nullptr;
}

// "g_Mode" gives "Mode". The answer points into the same string, so it lives as long as the
// identifier and is not freed.
const char* SkipGlobalPrefix(const char* identifier) {
  if (identifier != nullptr && identifier[0] == 'g' && identifier[1] == '_') return identifier + 2;
  return identifier;
}

// Walks the member records of a dictionary template, expanding inline entries; calls visit(record) for
// each member until it answers true. Answers that record, or null.
template <class Visit>
const ItemTemplate* WalkMembers(const ItemTemplate* first, Visit& visit, int depth) {
  if (first == nullptr || depth > 64) return nullptr;  // included sets cannot nest deeper in a real template
  // Records lie in one array ended by a record of type 0; without it the walk would run past the
  // end.
  for (const ItemTemplate* t = first; t->type != 0; ++t) {
    // The inline record itself is never visited; its children take its place. A, inline{B, C}, D
    // is seen as A, B, C, D, and the shared visitor keeps counting across levels.
    if (t->name == nullptr && t->type == kTypeDictionary && t->IsInline()) {
      if (const ItemTemplate* found = WalkMembers(t->Children(), visit, depth + 1)) return found;
      continue;
    }
    if (visit(t)) return t;
  }
  return nullptr;
}

// Bounds may come in either order and both are included: (10, 2) admits 2 through 10.
bool InRange(const RangeEntry& range, double value) {
  const double low = std::fmin(range.first, range.second);
  const double high = std::fmax(range.first, range.second);
  return value >= low && value <= high;
}

// Compares bit patterns, since comparing doubles would treat different patterns such as +0.0 and
// -0.0 as equal.
bool IsMarker(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  return bits == kRangeMarkerBits;
}

}  // namespace

// Orders by byte length first and by content only for equal lengths, so u"b" (4 bytes with its
// null) precedes u"aa" (6 bytes). Tables are built and searched with this same order; changing it
// in one place alone would break lookups.
int CompareKeys(const void* a, uint32_t aLength, const void* b, uint32_t bLength) {
  if (aLength != bLength) return aLength < bLength ? -1 : 1;
  return std::memcmp(a, b, aLength);
}

// Link is read as a value spec only for records that are neither containers nor inline, so callers
// go through here instead of casting it themselves.
const ValueSpecRecord* ItemTemplate::ValueSpec() const {
  if (type == kTypeDictionary || type == kTypeArray || IsInline()) return nullptr;
  return static_cast<const ValueSpecRecord*>(link);
}

// The 64-bit value field carries the bits of the double, so they are copied and not converted as a
// number.
double ItemTemplate::DefaultDouble() const {
  double d;
  std::memcpy(&d, &value, 8);
  return d;
}

// Here the value field carries a pointer. Null becomes an empty string, so callers need no null
// test.
const char16_t* ItemTemplate::DefaultText() const {
  const char16_t* text = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(value));
  return text ? text : u"";
}

const ItemTemplate* ItemTemplate::FindChild(uint32_t index) const {
  const ItemTemplate* first = Children();
  if (first == nullptr || first->type == 0) return nullptr;
  // A loose container has one record for all its children, so every index gets the same answer.
  if (IsLoose()) return first;
  uint32_t i = 0;
  // Counts flattened members from 0; an index past the last one never matches and the walk answers
  // null.
  auto visit = [&](const ItemTemplate*) { return i++ == index; };
  return WalkMembers(first, visit, 0);
}

uint32_t ItemTemplate::ChildCount() const {
  uint32_t n = 0;
  auto visit = [&](const ItemTemplate*) {
    ++n;
    return false;
  };
  WalkMembers(Children(), visit, 0);
  return n;
}

// The match is exact, including case, and childName needs no terminating null. Of two members with
// the same name the first wins.
const ItemTemplate* ItemTemplate::FindChildByName(const char16_t* childName, uint32_t length) const {
  auto visit = [&](const ItemTemplate* t) {
    return t->name != nullptr && WideLength(t->name) == length &&
           std::memcmp(t->name, childName, size_t(length) * 2) == 0;
  };
  return WalkMembers(Children(), visit, 0);
}

// Names are always copied, but without copyText the display text is borrowed and has to outlive
// the table. A name that finds no memory is left out and building goes on, whereas Copy gives up
// entirely.
CaseTable* CaseTable::Build(const CasePair* pairs, const char* displayText, bool copyText) {
  CaseTable* table = NewTable();
  if (table == nullptr) return nullptr;
  if (copyText && displayText != nullptr) {
    table->text = CopyNarrow(displayText);
    table->ownsText = table->text != nullptr;
  } else {
    table->text = const_cast<char*>(displayText);
  }
  for (const CasePair* pair = pairs; pair != nullptr && pair->name != nullptr; ++pair) {
    // Two bytes per character plus the terminator: u"On" is 6 bytes. Searches have to use the same
    // count.
    const uint32_t bytes = WideLength(pair->name) * 2 + 2;
    const int32_t at = table->Find(pair->name, bytes);
    if (at >= 0) {
      // A repeated name keeps its one entry and takes the later value.
      table->entries[at].value = pair->value;
      continue;
    }
    // A failed search answers the complement of the insertion point: -1 means position 0, -3 means
    // position 2.
    const uint32_t position = static_cast<uint32_t>(~at);
    char* name = CopyBytes(pair->name, bytes);
    if (name == nullptr) continue;
    if (!GrowEntries(table, table->count + 1)) {
      qk_free(name);
      continue;
    }
    // Opens a gap for the new entry. With 3 entries and position 1, two entries move up by one;
    // the areas overlap, hence memmove.
    std::memmove(table->entries + position + 1, table->entries + position,
                 size_t(table->count - position) * sizeof(CaseEntry));
    table->entries[position] = CaseEntry{name, bytes, pair->value};
    ++table->count;
  }
  return table;
}

// Answers a full copy owning its names and text, or null with everything freed.
CaseTable* CaseTable::Copy(const CaseTable* source) {
  CaseTable* table = NewTable();
  if (table == nullptr) return nullptr;
  if (source->text != nullptr) {
    table->text = CopyNarrow(source->text);
    table->ownsText = true;
    if (table->text == nullptr) {
      Free(table);
      return nullptr;
    }
  }
  if (source->count != 0 && !GrowEntries(table, source->count)) {
    Free(table);
    return nullptr;
  }
  for (uint32_t i = 0; i < source->count; ++i) {
    const CaseEntry& from = source->entries[i];
    char* name = CopyBytes(from.name, from.length);
    if (name == nullptr) {
      Free(table);
      return nullptr;
    }
    // The source is already sorted, so appending keeps the order. The count rises only with a
    // finished entry, so Free after a failure releases exactly the names copied so far.
    table->entries[table->count++] = CaseEntry{name, from.length, from.value};
  }
  void* items = table->entries;
  detail::ArrayShrinkToFit(&items, table->count, &table->capacity, sizeof(CaseEntry));
  table->entries = static_cast<CaseEntry*>(items);
  return table;
}

void CaseTable::Free(CaseTable* table) {
  if (table == nullptr) return;
  for (uint32_t i = 0; i < table->count; ++i) qk_free(table->entries[i].name);
  qk_free(table->entries);
  if (table->ownsText) qk_free(table->text);
  // The table was constructed in a raw block, so its destructor is called by hand before the block
  // is freed.
  table->~CaseTable();
  qk_free(table);
}

int32_t CaseTable::Find(const void* nameBytes, uint32_t byteLength) const {
  return SortedSearch(count, [&](uint32_t i) {
    return CompareKeys(nameBytes, byteLength, entries[i].name, entries[i].length);
  });
}

namespace cell {

// The word is 0 for no cases, a plain StaticCaseList pointer before building, or a CaseTable
// pointer with bit 0 set. The answer belongs to the cell and must not be freed by the caller.
const CaseTable* Table(CaseCell* c, bool build) {
  if (c == nullptr) return nullptr;
  uintptr_t word = c->load(std::memory_order_acquire);
  if (word == 0) return nullptr;
  if (word & kCellBuiltBit) return reinterpret_cast<const CaseTable*>(word & ~kCellBuiltBit);
  if (!build) return nullptr;
  const auto* list = reinterpret_cast<const StaticCaseList*>(word);
  const char* display = list->displayName ? list->displayName : SkipGlobalPrefix(list->identifier);
  CaseTable* table = CaseTable::Build(list->pairs, display, false);
  if (table == nullptr) return nullptr;
  const uintptr_t built = reinterpret_cast<uintptr_t>(table) | kCellBuiltBit;
  // On failure the exchange loads the winner's word, so the losing thread discards its own table
  // and uses that one.
  if (!c->compare_exchange_strong(word, built, std::memory_order_acq_rel)) {
    // Another thread installed its table first.
    CaseTable::Free(table);
    return reinterpret_cast<const CaseTable*>(word & ~kCellBuiltBit);
  }
  return table;
}

CaseCell* Copy(CaseCell* c) {
  // Forces the build, so the new cell is in the built state and shares nothing with the static
  // list.
  const CaseTable* source = Table(c, true);
  CaseTable* copy = source ? CaseTable::Copy(source) : nullptr;
  if (copy == nullptr) return nullptr;
  void* block = qk_malloc(sizeof(CaseCell));
  if (block == nullptr) {
    CaseTable::Free(copy);
    return nullptr;
  }
  return new (block) CaseCell(reinterpret_cast<uintptr_t>(copy) | kCellBuiltBit);
}

// Frees only a built table; a static list is not the cell's to free. Pointers obtained from Table,
// DisplayName or CaseValueOfName may dangle afterwards. The cell becomes empty, so a repeated call
// does nothing.
void Free(CaseCell* c) {
  if (c == nullptr) return;
  const uintptr_t word = c->load(std::memory_order_acquire);
  if (!(word & kCellBuiltBit)) return;
  CaseTable::Free(reinterpret_cast<CaseTable*>(word & ~kCellBuiltBit));
  c->store(0, std::memory_order_release);
}

// For cells allocated as Copy does it, since the cell's own block goes back to the allocator.
void Delete(CaseCell* c) {
  if (c == nullptr) return;
  Free(c);
  qk_free(c);
}

// Takes over the table, and a null one empties the cell. The previous word is overwritten without
// being freed.
void SetBuilt(CaseCell* c, CaseTable* table) {
  c->store(table ? reinterpret_cast<uintptr_t>(table) | kCellBuiltBit : 0, std::memory_order_release);
}

// Reads the name from either form without building the table.
const char* DisplayName(CaseCell* c) {
  if (c == nullptr) return nullptr;
  const uintptr_t word = c->load(std::memory_order_acquire);
  if (word == 0) return nullptr;
  if (word & kCellBuiltBit) return reinterpret_cast<const CaseTable*>(word & ~kCellBuiltBit)->text;
  const auto* list = reinterpret_cast<const StaticCaseList*>(word);
  return list->displayName ? list->displayName : SkipGlobalPrefix(list->identifier);
}

}  // namespace cell

// Works on both forms and never builds. The key is compared as raw 64 bits, so a number has to be
// passed as the bits of its double.
const char16_t* CaseNameOfValue(CaseCell* c, uint64_t key) {
  if (c == nullptr) return nullptr;
  const uintptr_t word = c->load(std::memory_order_acquire);
  if (word == 0) return nullptr;
  if (word & kCellBuiltBit) {
    const auto* table = reinterpret_cast<const CaseTable*>(word & ~kCellBuiltBit);
    // Runs from the end, so when two names share a value the later in table order, usually the
    // longer, is answered.
    for (uint32_t i = table->count; i-- > 0;)
      if (table->entries[i].value == key) return reinterpret_cast<const char16_t*>(table->entries[i].name);
    return nullptr;
  }
  const auto* list = reinterpret_cast<const StaticCaseList*>(word);
  for (const CasePair* pair = list->pairs; pair->name != nullptr; ++pair)
    if (pair->value == key) return pair->name;
  return nullptr;
}

// The answer points into the cell's table and stays valid only as long as that table. A negative
// length means the name is null-terminated.
const uint64_t* CaseValueOfName(const ItemTemplate* tmpl, const char16_t* name, int32_t length) {
  if (tmpl == nullptr || name == nullptr) return nullptr;
  const ValueSpecRecord* spec = tmpl->ValueSpec();
  if (spec == nullptr) return nullptr;
  const CaseTable* table = cell::Table(spec->cases, true);
  if (table == nullptr) return nullptr;
  const uint32_t characters = length < 0 ? WideLength(name) : static_cast<uint32_t>(length);
  // Keeps the byte count below 2^31: 0x3FFFFFFE characters need 0x7FFFFFFE bytes with the
  // terminator.
  if (characters > 0x3FFFFFFE) return nullptr;
  // The stored names carry their terminating null; the view need not have one.
  char16_t small[64];
  // Up to 63 characters fit the stack buffer with their null; longer names take a heap block,
  // freed right after the search.
  char16_t* key = characters < 64 ? small : static_cast<char16_t*>(qk_malloc(int64_t(characters + 1) * 2));
  if (key == nullptr) return nullptr;
  std::memcpy(key, name, size_t(characters) * 2);
  key[characters] = 0;
  const int32_t at = table->Find(key, characters * 2 + 2);
  if (key != small) qk_free(key);
  return at >= 0 ? &table->entries[at].value : nullptr;
}

bool ValueCheck(const ItemTemplate* tmpl, double value) {
  if (tmpl == nullptr) return true;
  const ValueSpecRecord* spec = tmpl->ValueSpec();
  if (spec == nullptr) return true;
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  // A named case is accepted even outside the ranges. The bits must match exactly, so -0.0 does
  // not match a case of +0.0.
  if (CaseNameOfValue(spec->cases, bits) != nullptr) return true;
  if (spec->kind == kRangesNone) return true;
  // NaN fails every range comparison and would slip through a list of excluded ranges, so it is
  // refused here.
  if (std::isnan(value)) return false;
  const RangeEntry* entry = spec->entries;
  // With only excluded ranges a value passes unless one of them holds it; with admissible ranges
  // it has to be found in one first.
  bool admitted = spec->kind != kRangesAdmissibleFirst;
  if (spec->kind == kRangesAdmissibleFirst) {
    // Admissible ranges up to the separator (first bound +0.0, second the marker) or the terminator.
    for (; !IsMarker(entry->first) && !IsMarker(entry->second); ++entry)
      if (InRange(*entry, value)) admitted = true;
    if (IsMarker(entry->second)) ++entry;  // past the separator: excluded ranges follow
  }
  // Exclusion beats admission. With 1 to 10 admissible and 4 to 5 excluded, 7 passes, 4 is refused
  // here, and 12 is refused below because no range admitted it.
  for (; !IsMarker(entry->first); ++entry)
    if (InRange(*entry, value)) return false;
  return admitted;
}

}  // namespace qk::settings
