// Dictionaries and arrays: sorted dictionary entries, ordered array items, and the adoption rule.
#include <cstring>

#include "pdf/objects/PdfObject.h"

namespace qk::pdf {

// ---- dictionary body

int32_t PdfDictData::IndexOf(PdfAtom atom) const {
  // Binary search over the first atomKeyCount entries, the ones whose key is not a counted string.
  // A None key sorts first and is no atom, so the search steps over it. A hit gives the index, a
  // miss gives -lo - 1, which InsertAt turns back into the place for the new entry. With atoms 5,
  // 9 and 20 and target 12, lo ends at 2 and the result is -3.
  const PdfDictEntry* e = entries.items;
  const int32_t start = entries.count > 0 && e[0].key.IsNone() ? 1 : 0;
  int32_t lo = start;
  int32_t hi = static_cast<int32_t>(atomKeyCount);
  const auto target = static_cast<int32_t>(atom);
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const auto key = static_cast<int32_t>(static_cast<uint32_t>(e[mid].key.raw));
    if (key == target) return mid;
    if (key < target)
      lo = mid + 1;
    else
      hi = mid;
  }
  // The extra -1 keeps a miss at place 0, which gives -1, apart from a hit at index 0.
  return -lo - 1;
}

// Chooses the part of the entries that can hold the key: index 0 for None, IndexOf for atoms, and
// the range behind atomKeyCount for counted strings. Misses have the same negative form in the
// three cases, so an absent None gives -1, meaning place 0.
int32_t PdfDictData::IndexOfName(const PdfName& name) const {
  if (name.IsNone()) return entries.count > 0 && entries.items[0].key.IsNone() ? 0 : -1;
  if (name.IsAtom()) return IndexOf(name.Atom());
  // Counted strings: length first, then the bytes (all of them: names may hold any byte).
  int32_t lo = static_cast<int32_t>(atomKeyCount);
  // The search range starts where the atoms end, so a miss here cannot place a counted string
  // among them.
  int32_t hi = static_cast<int32_t>(entries.count);
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int c = entries.items[mid].key.Compare(name);
    if (c == 0) return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -lo - 1;
}

// The pointer is borrowed: no reference is added for the caller.
PdfObject* PdfDictData::Find(PdfAtom atom) const {
  const int32_t i = IndexOf(atom);
  return i >= 0 ? entries.items[i].value : nullptr;
}

// Takes a position from IndexOf or IndexOfName; one that was computed before another change to the
// entries would break the sort order. It stores the bare pointer and leaves reference counts and
// attachment to the caller. A position of 0 or more overwrites the value without releasing the old
// one.
bool PdfDictData::InsertAt(const PdfName& key, PdfObject* value, int32_t position) {
  if (position >= 0) {
    if (static_cast<uint32_t>(position) >= entries.count) return false;
    entries.items[position].value = value;
    return true;
  }
  // Undoes the miss form: -3 gives 2, and -1 gives 0. Adding one before negating keeps the most
  // negative int32 from overflowing.
  const uint32_t at = static_cast<uint32_t>(-(position + 1));
  if (at > entries.count || !key.IsStorable()) return false;
  PdfDictEntry entry{PdfName::None(), value};
  // The dictionary gets its own copy of a counted key, so the caller stays owner of the one passed
  // in.
  if (!PdfName::Assign(entry.key, key)) return false;
  // On success the copied key belongs to the stored entry and must not be cleared here; on failure
  // nobody else owns it, so it is freed.
  if (!entries.InsertAt(at, entry)) {
    PdfName::Clear(entry.key);
    return false;
  }
  // Keeps the border between atoms and counted strings right; both searches depend on it.
  if (!key.IsCounted()) ++atomKeyCount;
  return true;
}

// The entry is copied out and the gap closed before the key and value are let go, so whatever the
// release sets off finds a dictionary that no longer lists them.
void PdfDictData::RemoveAt(uint32_t position) {
  if (position >= entries.count) return;
  PdfDictEntry entry = entries.items[position];
  std::memmove(static_cast<void*>(entries.items + position), entries.items + position + 1,
               sizeof(PdfDictEntry) * (entries.count - position - 1));
  --entries.count;
  // Positions below atomKeyCount are in the atom part, so removing one moves the border down.
  if (position < atomKeyCount) --atomKeyCount;
  PdfName::Clear(entry.key);
  PdfObject::DetachAndRelease(entry.value);
}

// Empties the dictionary and hands its values over for release, last to first, without allocating
// a second block.
void PdfDictData::Clear() {
  // The values are packed into the front of the entries' own block, which then goes to the release queue
  // whole: pointer i lands at or before entry i, which has been read by then.
  const uint32_t n = entries.count;
  PdfDictEntry* block = entries.items;
  auto** values = reinterpret_cast<PdfObject**>(static_cast<void*>(block));
  for (uint32_t i = 0; i < n; ++i) {
    PdfObject* value = block[i].value;
    PdfName::Clear(block[i].key);
    PdfObject::Detach(value);
    // Written with memcpy because the block was laid out as entries, not as pointers. With 16-byte
    // entries and 8-byte pointers, value 3 goes to bytes 24 to 31, inside entry 1, which is
    // finished with.
    std::memcpy(static_cast<void*>(values + i), &value, sizeof value);
  }
  // The fields are reset before the release starts, so code reached from it sees an empty
  // dictionary and not the repacked block.
  entries.items = nullptr;
  entries.count = entries.capacity = 0;
  atomKeyCount = 0;
  QKArray<PdfObject*> packed;
  packed.items = values;
  packed.count = n;
  packed.capacity = n;
  com::ReleaseHeldArray(packed, com::HeldOrder::kLastToFirst);
}

// ---- dictionary object

uint32_t PdfObject::DictCount() { return IsDictionaryLoaded() ? value_.dict->entries.count : 0; }

// Returns a reference, so a bad position needs an object that outlives the call: the static None
// name. A reference to a real key points into the entries block and holds until the dictionary
// changes.
const PdfName& PdfObject::KeyAt(uint32_t position) {
  static const PdfName none{};
  if (!IsDictionaryLoaded() || position >= value_.dict->entries.count) return none;
  return value_.dict->entries.items[position].key;
}

// The value is borrowed, and null stands for both a bad position and an object that is no loaded
// dictionary.
PdfObject* PdfObject::ValueAt(uint32_t position) {
  if (!IsDictionaryLoaded() || position >= value_.dict->entries.count) return nullptr;
  return value_.dict->entries.items[position].value;
}

PdfObject* PdfObject::FindEntry(PdfAtom key) { return IsDictionaryLoaded() ? value_.dict->Find(key) : nullptr; }

PdfAtom PdfObject::NameEntry(PdfAtom key, PdfAtom defaultAtom) { return NameAtomOr(FindEntry(key), defaultAtom); }

bool PdfObject::ReserveEntries(uint32_t n) { return IsDictionaryLoaded() && value_.dict->entries.GrowBy(n); }

bool PdfObject::PutEntry(PdfObject* value, PdfAtom key) {
  // Keys are predefined atoms: above 0xFFFF one would read as a counted-string pointer, and a registered
  // atom as a key without bytes (stored by its name with PutEntryByName instead).
  if (!value || key >= static_cast<PdfAtom>(kPredefinedNameCount) || RawType() != kPdfDictionary || !value_.dict)
    return false;
  // The atom form and the name form share one path, so the rules on replacing and attaching are
  // kept in PutEntryByName.
  return PutEntryByName(value, PdfName::FromAtom(key));
}

// Stores without asking CanAdoptObject; the Set methods do that first. The dictionary adds its own
// reference, so the caller keeps the one it had.
bool PdfObject::PutEntryByName(PdfObject* value, const PdfName& key) {
  if (!value || RawType() != kPdfDictionary || !value_.dict) return false;
  PdfDictData* d = value_.dict;
  const int32_t position = d->IndexOfName(key);
  // Storing the value that is already there succeeds without a change. This must come before the
  // next test, which would refuse it as already contained.
  if (position >= 0 && d->entries.items[position].value == value) return true;
  // A direct object has one container. One that sits elsewhere is refused, while an indirect
  // object may be stored in several places.
  if (value->IsDirect() && value->IsContained()) return false;
  if (position < 0) {
    if (!d->InsertAt(key, value, position)) return false;
    // Added after the insertion worked, so a failure leaves the value's count as it was.
    value->AddRef();
  } else {
    PdfObject* old = d->entries.items[position].value;
    d->entries.items[position].value = value;
    // The new value gets its reference before the old one is released, because the old value may
    // hold the last other reference to it.
    value->AddRef();
    DetachAndRelease(old);
  }
  AttachIfDirect(value);
  MarkModified();
  return true;
}

// Compares pointers, not contents: an equal but separate object does not count as held.
bool PdfObject::HoldsEntry(const PdfName& key, const PdfObject* value) {
  if (!value || !IsDictionaryLoaded()) return false;
  const int32_t position = value_.dict->IndexOfName(key);
  return position >= 0 && value_.dict->entries.items[position].value == value;
}

bool PdfObject::SetEntry(PdfObject* value, PdfAtom key) {
  if (!IsDictionaryLoaded()) return false;
  // The range test comes first because an atom above 0xFFFF would be read as a string pointer in
  // the lookup. Larger keys fall through to PutEntry, which refuses them.
  if (key < static_cast<PdfAtom>(kPredefinedNameCount) && HoldsEntry(PdfName::FromAtom(key), value)) return true;
  if (!CanAdoptObject(this, value, false)) return false;
  return PutEntry(value, key);
}

// Uses up the caller's reference whether or not the store works. A new object with count 1 goes to
// 2 in PutEntry and back to 1 here; if the store is refused, it goes to 0.
bool PdfObject::SetEntryTake(PdfAtom key, PdfObject* value) {
  if (!value) return false;
  const bool ok = SetEntry(value, key);
  value->Release();
  return ok;
}

bool PdfObject::SetIntegerEntry(PdfAtom key, int32_t value) {
  PdfObject* v = NewInteger(value);
  // A failed allocation gives false and leaves the dictionary as it was.
  return v && SetEntryTake(key, v);
}

bool PdfObject::SetNameEntry(PdfAtom key, PdfAtom valueAtom) {
  PdfObject* v = NewNameFromAtom(valueAtom);
  return v && SetEntryTake(key, v);
}

// SetEntry for keys of every kind, including those that have no predefined atom.
bool PdfObject::SetEntryByName(PdfObject* value, const PdfName& key) {
  if (!IsDictionaryLoaded()) return false;
  if (HoldsEntry(key, value)) return true;
  if (!CanAdoptObject(this, value, false)) return false;
  return PutEntryByName(value, key);
}

bool PdfObject::SetEntryByWideKey(PdfObject* value, const char16_t* key, int64_t length) {
  if (!IsDictionaryLoaded()) return false;
  // The scope object frees the converted name on return; the dictionary has made its own copy by
  // then.
  PdfNameScope name;
  if (!PdfName::FromWide(name.name, key, length)) return false;
  return SetEntryByName(value, name.name);
}

bool PdfObject::SetEntryCopy(PdfObject* value, const PdfName& key) {
  if (!IsDictionaryLoaded() || !CanAdoptObject(this, value, true)) return false;
  // The clone is a new object, so an existing entry is replaced even when it held the same source
  // value. If the store fails, the smart pointer drops the clone.
  PdfObjectPtr copy(CloneObject(value, false));
  return copy && PutEntryByName(copy.Get(), key);
}

// False means that nothing was removed, and then the dictionary is not marked as modified either.
bool PdfObject::RemoveKey(PdfAtom key) {
  if (!IsDictionaryLoaded()) return false;
  const int32_t position = value_.dict->IndexOf(key);
  if (position < 0) return false;
  RemoveEntryAt(static_cast<uint32_t>(position));
  return true;
}

void PdfObject::RemoveEntryAt(uint32_t position) {
  if (!IsDictionaryLoaded() || position >= value_.dict->entries.count) return;
  value_.dict->RemoveAt(position);
  MarkModified();
}

// Adds clones of the other dictionary's values and overwrites keys found in both. A null source
// counts as empty. The loop stops at the first failure and the entries copied so far stay.
bool PdfObject::CopyEntries(PdfObject* other) {
  if (!other) return true;
  if (!IsDictionaryLoaded() || !other->IsDictionaryLoaded()) return false;
  PdfDictData* source = other->value_.dict;
  // Reserves for the case that no key is shared; ShrinkToFit gives back what repeated keys left
  // unused.
  if (!ReserveEntries(source->entries.count)) return false;
  bool ok = true;
  for (uint32_t i = 0; ok && i < source->entries.count; ++i) {
    PdfObjectPtr copy(CloneObject(source->entries.items[i].value, false));
    ok = copy && PutEntryByName(copy.Get(), source->entries.items[i].key);
  }
  value_.dict->entries.ShrinkToFit();
  return ok;
}

// Checks the whole source before CopyEntries changes anything, so a refused value leaves this
// dictionary untouched. A failure during the copying itself can still leave part of the entries.
bool PdfObject::MergeEntries(PdfObject* other) {
  if (!other) return true;
  if (!IsDictionaryLoaded() || !other->IsDictionaryLoaded()) return false;
  PdfObjectDocument* here = FindDocument();
  PdfDictData* source = other->value_.dict;
  for (uint32_t i = 0; i < source->entries.count; ++i) {
    PdfObject* v = source->entries.items[i].value;
    if (!v) return false;
    if (v == this && IsDirect()) return false;
    PdfObjectDocument* there = v->FindDocument();
    // Refuses values from another document unless this one lists it as an import source. If either
    // side has no document, the test passes.
    if (there && here && there != here && !here->IsImportSource(there)) return false;
  }
  return CopyEntries(other);
}

// Moves key and value pairs from the front of the array into the dictionary and stops at the first
// key that is not a loaded direct name. For the array [/A 1 /B 2 5], pairs is 2, four items go and
// the 5 stays, with true as result. If the second key were a number, one pair would move and the
// result would be false.
bool PdfObject::PairsToDictionary(PdfObject* array, PdfObject* dictionary) {
  if (!array || !array->IsArrayLoaded() || !dictionary || !dictionary->IsDictionaryLoaded()) return false;
  // A dictionary inside the array would end up holding itself.
  if (WouldHoldItself(dictionary, array)) return false;
  PdfArrayData* items = array->value_.array;
  const uint32_t pairs = items->count / 2;
  if (!dictionary->ReserveEntries(pairs)) return false;
  PdfDictData* d = dictionary->value_.dict;
  uint32_t moved = 0;
  for (; moved < pairs; ++moved) {
    PdfObject* key = items->items[2 * moved];
    if (key->IsIndirectObject() || !key->Loaded() || key->RawType() != kPdfName) break;
    PdfObject* value = items->items[2 * moved + 1];
    const int32_t position = d->IndexOfName(key->value_.name);
    if (position < 0) {
      // A failed insertion leaves this pair in the array, which still owns both items.
      if (!d->InsertAt(key->value_.name, value, position)) break;
    } else {
      // A repeated key keeps the last value.
      PdfObject* old = d->entries.items[position].value;
      d->entries.items[position].value = value;
      DetachAndRelease(old);
    }
    // The array's reference to the value moves to the dictionary; the key item goes.
    dictionary->AttachIfDirect(value);
    dictionary->MarkModified();
    // Comes last because the lookup and the insertion read the name inside the key object.
    DetachAndRelease(key);
  }
  const uint32_t removed = 2 * moved;
  // The array is compacted once, after the loop; until then its front slots still show the items
  // that were moved.
  std::memmove(static_cast<void*>(items->items), items->items + removed, sizeof(PdfObject*) * (items->count - removed));
  items->count -= removed;
  return moved == pairs;
}

// ---- array object

uint32_t PdfObject::ArrayCount() { return IsArrayLoaded() ? value_.array->count : 0; }

// Borrowed pointer; null for an index past the end.
PdfObject* PdfObject::ItemAt(uint32_t index) {
  return IsArrayLoaded() && index < value_.array->count ? value_.array->items[index] : nullptr;
}

bool PdfObject::ReserveItems(uint32_t n) { return IsArrayLoaded() && value_.array->GrowBy(n); }

// The array counterpart of PutEntryByName: it refuses a direct object that has a container but
// does not ask CanAdoptObject. The reference is added after Add has stored the pointer.
bool PdfObject::AppendItem(PdfObject* value) {
  if (!value || (value->IsDirect() && value->IsContained()) || !IsArrayLoaded() || !value_.array->Add(value))
    return false;
  value->AddRef();
  MarkModified();
  AttachIfDirect(value);
  return true;
}

// Uses up the caller's reference on success and on failure, as SetEntryTake does.
bool PdfObject::AppendItemTake(PdfObject* value) {
  if (!value) return false;
  const bool ok = IsArrayLoaded() && CanAdoptObject(this, value, false) && AppendItem(value);
  value->Release();
  return ok;
}

bool PdfObject::AppendInteger(int32_t value) {
  PdfObject* v = NewInteger(value);
  return v && AppendItemTake(v);
}

bool PdfObject::InsertItemAt(int64_t index, PdfObject* value) {
  if (!IsArrayLoaded() || !CanAdoptObject(this, value, false)) return false;
  PdfArrayData* a = value_.array;
  // A negative index means the end, and an index equal to the count is accepted too: with 3 items,
  // -1 and 3 both append.
  if (index < 0) index = a->count;
  if (index > a->count || !a->InsertAt(static_cast<uint32_t>(index), value)) return false;
  value->AddRef();
  AttachIfDirect(value);
  MarkModified();
  return true;
}

// Replaces an existing item and does not extend the array: an index equal to the count fails.
bool PdfObject::SetItemAt(uint32_t index, PdfObject* value) {
  if (!IsArrayLoaded()) return false;
  PdfArrayData* a = value_.array;
  // The item already in the slot stays there: storing it again changes nothing.
  if (index < a->count && value && a->items[index] == value) return true;
  if (!CanAdoptObject(this, value, false)) return false;
  if (index >= a->count) return false;
  PdfObject* old = a->items[index];
  a->items[index] = value;
  // The new item is counted and already in the slot before the old one is released, which may free
  // objects that held the new one.
  value->AddRef();
  DetachAndRelease(old);
  AttachIfDirect(value);
  MarkModified();
  return true;
}

void PdfObject::RemoveItemAt(int64_t index) {
  if (!IsArrayLoaded()) return;
  PdfArrayData* a = value_.array;
  // A negative index means the last item. The cast comes before the subtraction so that an empty
  // array gives -1, caught by the next test, and not a wrapped unsigned value.
  if (index < 0) index = int64_t(a->count) - 1;
  if (index < 0 || index >= a->count) return;
  PdfObject* item = a->items[index];
  std::memmove(static_cast<void*>(a->items + index), a->items + index + 1, sizeof(PdfObject*) * (a->count - index - 1));
  --a->count;
  DetachAndRelease(item);
  MarkModified();
}

template <typename Real>
bool PdfObject::InsertRealsImpl(const Real* values, uint32_t count, uint32_t position, uint32_t precision) {
  // Reserving for the whole run first makes a lack of memory show up before an item is added.
  if (!IsArrayLoaded() || (count > 0 && !values) || !ReserveItems(count)) return false;
  const uint32_t before = value_.array->count;
  // A position past the end appends.
  const uint32_t p = position < before ? position : before;
  for (uint32_t i = 0; i < count; ++i) {
    PdfObject* real = precision >= 1 && precision <= 15
                          ? NewRealWithPrecision(static_cast<double>(values[i]), precision, false)
                          : NewReal(static_cast<double>(values[i]));
    const bool ok = real && InsertItemAt(int64_t(p) + i, real);
    // The array holds its own reference by now, so the one from the creation is dropped in both
    // outcomes.
    if (real) real->Release();
    if (!ok) {
      // Takes back what was inserted, which lies together from p on. With 4 items before, p = 1
      // and a failure on the third number, the count is 6, so index 1 is removed twice.
      for (uint32_t k = value_.array->count - before; k > 0; --k) RemoveItemAt(p);
      return false;
    }
  }
  MarkModified();
  return true;
}

bool PdfObject::InsertReals(const double* values, uint32_t count, uint32_t position, uint32_t precision) {
  return InsertRealsImpl(values, count, position, precision);
}

bool PdfObject::InsertReals(const float* values, uint32_t count, uint32_t position, uint32_t precision) {
  return InsertRealsImpl(values, count, position, precision);
}

// Moves the items with their references, so no count changes, and leaves the other array empty. A
// null, empty or identical source is a success without effect, but a bad index fails even then.
bool PdfObject::MoveItemsFrom(PdfObject* other, int64_t index) {
  if (!IsArrayLoaded()) return false;
  PdfArrayData* a = value_.array;
  if (index < 0) index = a->count;
  if (index > a->count) return false;
  if (!other || other == this || !other->IsArrayLoaded() || other->value_.array->count == 0) return true;
  // Items that hold this array would make it hold itself.
  if (WouldHoldItself(this, other)) return false;
  PdfArrayData* b = other->value_.array;
  const uint32_t n = b->count;
  if (a->count == 0) {
    // An empty target takes over the other array's block whole. Its index can only be 0 here, so
    // the attach loop below still starts at the right item.
    a->Swap(*b);
  } else {
    if (!a->OpenGap(static_cast<uint32_t>(index), n)) return false;
    std::memcpy(static_cast<void*>(a->items + index), b->items, sizeof(PdfObject*) * n);
    // Setting the count to 0 gives up ownership without releasing: the pointers now belong to this
    // array.
    b->count = 0;
  }
  for (uint32_t i = 0; i < n; ++i) AttachIfDirect(a->items[index + i]);
  MarkModified();
  return true;
}

// Attaches the direct items in one pass, without touching reference counts or the modified mark.
void PdfObject::AttachArrayItems() {
  PdfArrayData* a = ArrayData();
  if (!a) return;
  for (uint32_t i = 0; i < a->count; ++i) AttachIfDirect(a->items[i]);
}

// Does the same for dictionary values; keys are not objects and need no attaching.
void PdfObject::AttachDictValues() {
  PdfDictData* d = DictData();
  if (!d) return;
  for (uint32_t i = 0; i < d->entries.count; ++i) AttachIfDirect(d->entries.items[i].value);
}

}  // namespace qk::pdf
