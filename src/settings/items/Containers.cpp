/*
 * Implements the array and dictionary items of a settings tree and the path walk that finds or
 * creates items below them. A container keeps its source in pending_ until Load turns it into
 * child items, so the children are reachable only after a load. Dictionary entries stay sorted by
 * CompareMemberNames, which lookup, insertion and comparison rely on. Assignments build the new
 * children aside and swap them in once nothing can fail, while destruction and comparison use work
 * lists in place of deep recursion. FindPath only looks; ResolvePath creates the missing steps.
 */
#include "settings/items/Containers.h"

#include <cstring>
#include <utility>

#include "qkcrt/QKMemory.h"
#include "settings/items/ItemFactory.h"
#include "settings/items/NullDataItem.h"
#include "settings/items/SettingsStore.h"

namespace qk::settings {

namespace {

// The address of a private static serves as a marker that no real source can equal; it is
// compared, never dereferenced. In pending_, null means that Load has run, the marker means that
// there is no source, and another value is the source still to be read.
ItemSource* NoSourceMarker() {
  static char marker;
  return reinterpret_cast<ItemSource*>(&marker);
}

ContainerItem* AsContainer(DataItemT* item) { return dynamic_cast<ContainerItem*>(item); }

// Destroys the items of the list and, without recursion, everything below them.
void DestroyAll(QKArray<DataItemT*>& work) {
  // Takes from the end, so the last child added goes first. Each container hands its children to
  // the same list before it is destroyed, which keeps a deep tree off the stack as long as the
  // list can grow.
  while (work.count != 0) {
    DataItemT* item = work.items[--work.count];
    if (item == nullptr) continue;
    if (ContainerItem* container = AsContainer(item)) container->TakeChildren(work);
    // A container whose children did not fit into the list destroys them itself.
    item->Destroy(kDestroyFree);
  }
}

const ItemTemplate* FirstChild(const ItemTemplate* tmpl) {
  const ItemTemplate* first = tmpl ? tmpl->Children() : nullptr;
  return first != nullptr && first->type != kTypeNone ? first : nullptr;
}

uint32_t TextLength(const char16_t* text) { return static_cast<uint32_t>(std::char_traits<char16_t>::length(text)); }

bool IsFixed(const ItemTemplate* tmpl) { return tmpl != nullptr && !tmpl->IsLoose(); }

// A terminated copy of a member name (in-house allocator); null when memory runs out.
char16_t* CopyName(const char16_t* name, uint32_t length) {
  // The length is widened before the addition and the doubling, so the byte count cannot wrap; a
  // length of 3 asks for 8 bytes, terminator included.
  auto* copy = static_cast<char16_t*>(qk_malloc((int64_t(length) + 1) * 2));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, name, size_t(length) * 2);
  copy[length] = 0;
  return copy;
}

// Counts the container copies the calling thread is inside; one level more than kMaxCopyNesting fails.
class CopyNesting {
 public:
  CopyNesting() : ok_(++depth_ <= kMaxCopyNesting) {
    if (!ok_) SetLastStatus(kStatusNestedTooDeep);
  }
  ~CopyNesting() { --depth_; }
  CopyNesting(const CopyNesting&) = delete;
  CopyNesting& operator=(const CopyNesting&) = delete;
  bool Ok() const { return ok_; }

 private:
  static thread_local int depth_;
  bool ok_;
};

thread_local int CopyNesting::depth_ = 0;

}  // namespace

ItemSource* const ContainerItem::kNoSource = NoSourceMarker();

// Shorter names sort first and only names of equal length are compared by code unit, so "b" comes
// before "aa" and the order is not alphabetical. The sorted entry tables depend on this one order:
// the searches and the two walks in the dictionary's EqualsLevel would miss members under a mixed
// one.
int CompareMemberNames(const char16_t* a, uint32_t aLength, const char16_t* b, uint32_t bLength) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  if (aLength != bLength) return aLength < bLength ? -1 : 1;
  for (uint32_t i = 0; i < aLength; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// A temporary item ignores its source and starts as if it had none, so a later Load reads nothing
// from it.
ContainerItem::ContainerItem(const ItemTemplate* tmpl, ItemSource* source)
    : DataItemImpl(tmpl), pending_(source != nullptr && !(flags_ & kFlagTemporary) ? source : kNoSource) {}

void ContainerItem::SetRoot(SettingsStore* store, bool recursive) {
  store_ = store;
  Load(true);
  if (!recursive) return;
  for (uint32_t i = 0; i < ChildCount(); ++i)
    if (DataItemT* child = ChildAt(i)) child->SetRoot(store, true);
}

void ContainerItem::MarkContainerChanged(bool stale) {
  MarkChanged();
  if (stale) flags_ |= kFlagStale;
}

// Both objects must be of the same concrete type, since each level casts the other one without a
// check; TakeOver compares the types before it swaps.
void ContainerItem::SwapState(DataItemImpl& other) {
  DataItemImpl::SwapState(other);
  auto& theirs = static_cast<ContainerItem&>(other);
  std::swap(pending_, theirs.pending_);
  std::swap(stamp_, theirs.stamp_);
  std::swap(loadFailed_, theirs.loadFailed_);
}

// Pairs of containers wait in the list; other items compare at once. When the list cannot grow, the pair
// is compared by recursion (as deep as the stack allows).
class ContainerItem::PairList {
 public:
  explicit PairList(uint32_t compareFlags) : flags_(compareFlags) {}

  bool Compare(DataItemT* mine, DataItemT* theirs) {
    // True here means only that the pair was queued; the verdict comes from Drain. The test is on
    // mine, so callers pass the item that exists there and use the null item for theirs.
    if (AsContainer(mine) != nullptr && pairs_.Add(ItemPair{mine, theirs})) return true;
    return mine->Equals(theirs, flags_);
  }

  bool Drain() {
    while (pairs_.count != 0) {
      // The pair is copied out because EqualsLevel may add further pairs, which can move the
      // array's storage. The cast below cannot give null, as Compare queues a pair only when its
      // first item is a container.
      const ItemPair pair = pairs_.items[--pairs_.count];
      if (!AsContainer(pair.mine)->EqualsLevel(pair.theirs, flags_, *this)) return false;
    }
    return true;
  }

 private:
  uint32_t flags_;
  QKArray<ItemPair> pairs_;
};

bool ContainerItem::Equals(DataItemT* other, uint32_t compareFlags) {
  PairList pairs(compareFlags);
  return EqualsLevel(other, compareFlags, pairs) && pairs.Drain();
}

void ContainerItem::DestroyChildren() {
  QKArray<DataItemT*> work;
  if (TakeChildren(work)) {
    DestroyAll(work);
    return;
  }
  // No memory for the list: destroy the children one by one (each frees its own subtree).
  for (uint32_t i = ChildCount(); i-- > 0;)
    if (DataItemT* child = ChildAt(i)) child->Destroy(kDestroyFree);
}

// ---- DataArray ----

DataArray::DataArray(const ItemTemplate* tmpl, ItemSource* source) : ContainerItem(tmpl, source) {
  elementTemplate_ = FirstChild(tmpl);
}

// The children are destroyed here because the virtual calls in DestroyChildren reach DataArray
// only until its own destructor has finished; in the base destructor items_ would already be gone.
DataArray::~DataArray() { DestroyChildren(); }

bool DataArray::TakeChildren(QKArray<DataItemT*>& into) {
  // Room for every child is reserved first, so the Adds below cannot fail and the children are
  // handed over all or none.
  if (!into.GrowBy(items_.count)) return false;
  for (uint32_t i = 0; i < items_.count; ++i) into.Add(items_.items[i]);
  items_.Clear();
  return true;
}

void DataArray::SwapState(DataItemImpl& other) {
  ContainerItem::SwapState(other);
  auto& theirs = static_cast<DataArray&>(other);
  items_.Swap(theirs.items_);
  std::swap(elementTemplate_, theirs.elementTemplate_);
}

void DataArray::OnTemplateChanged() { elementTemplate_ = FirstChild(GetTemplate()); }

ElementList* DataArray::GetArray() {
  Load(false);
  return this;
}

bool DataArray::Load(bool deep) {
  if (pending_ == nullptr) return !loadFailed_;
  ItemSource* source = pending_;
  // Cleared before any item is made, so a nested call to Load on this array returns at once and
  // cannot build the elements twice.
  pending_ = nullptr;
  if (source == kNoSource) return true;
  const int32_t n = source->GetElementCount();
  if (n > 0) items_.Reserve(static_cast<uint32_t>(n));
  bool ok = true;
  for (int32_t i = 0; i < n; ++i) {
    ItemSource* element = source->GetElement(i);
    bool outOfMemory;
    DataItemT* item =
        CreateItem(store_, this, elementTemplate_, element, element ? kTypeNone : ElementType(), &outOfMemory);
    // An item that cannot be made for a reason other than memory is dropped without failing the
    // load, so the elements after it move down by one index.
    if (item == nullptr) {
      if (outOfMemory) ok = false;
      continue;
    }
    if (deep && !item->LoadAll()) ok = false;
    if (!items_.Add(item)) {
      item->Destroy(kDestroyFree);
      ok = false;
    }
  }
  return EndLoad(ok);
}

void DataArray::Clear() {
  DestroyChildren();
  // Needed when DestroyChildren had no memory for its list: the array then still holds the
  // pointers it has just destroyed.
  items_.Clear();
}

// Answers the element at an index, replacing it when its type differs from the one asked for. It
// does not load, so the caller loads first, as StepCreate does through GetArray. With an element
// template only the template's type is accepted, and kTypeNone is read as that type.
DataItemT* DataArray::GetElementAs(uint32_t index, int32_t type) {
  if (elementTemplate_ != nullptr) {
    if (type == kTypeNone) type = elementTemplate_->type;
    if (type != elementTemplate_->type) return nullptr;
  }
  if (index >= items_.count) return nullptr;
  DataItemT* current = items_.items[index];
  if (type != kTypeNone && (current == nullptr || current->GetType() != type)) {
    DataItemT* next = CreateItem(store_, this, elementTemplate_, nullptr, type);
    if (next == nullptr) return nullptr;
    MarkContainerChanged(false);
    if (current != nullptr) current->Destroy(kDestroyFree);
    items_.items[index] = next;
  }
  return items_.items[index];
}

DataItemT* DataArray::InsertNew(uint32_t index, int32_t type) {
  if (elementTemplate_ == nullptr) {
    if (type == kTypeNone) return nullptr;
  } else {
    if (type == kTypeNone) type = elementTemplate_->type;
    if (type != elementTemplate_->type) return nullptr;
  }
  Load(false);
  DataItemT* item = CreateItem(store_, this, elementTemplate_, nullptr, type);
  if (item == nullptr) return nullptr;
  // An index past the end is cut to the count: 9 in an array of 3 inserts at 3. StepCreate passes
  // 0xFFFFFFFF to append.
  if (!items_.InsertAt(index < items_.count ? index : items_.count, item)) {
    item->Destroy(kDestroyFree);
    return nullptr;
  }
  MarkContainerChanged(false);
  return item;
}

bool DataArray::RemoveRange(uint32_t start, uint32_t n) {
  // 0xFFFFFFFF stands for the last element. In an empty array the subtraction wraps back to
  // 0xFFFFFFFF, and the range test below refuses it.
  if (start == 0xFFFFFFFFu) start = items_.count - 1;
  // Tested by subtraction so that start + n cannot wrap: with 5 elements, start 3 and n 3, the
  // test 3 > 5 - 3 refuses the call.
  if (n > items_.count || start > items_.count - n) return false;
  if (n == 0) return true;
  QKArray<DataItemT*> work;
  const bool listed = work.GrowBy(n);
  for (uint32_t i = start + n; i-- > start;) {
    if (listed)
      work.Add(items_.items[i]);
    else if (items_.items[i] != nullptr)
      items_.items[i]->Destroy(kDestroyFree);
  }
  std::memmove(items_.items + start, items_.items + start + n, size_t(items_.count - start - n) * sizeof(DataItemT*));
  items_.count -= n;
  MarkContainerChanged(true);
  // Last first, as the order of the list.
  for (uint32_t i = 0, j = work.count; i < j / 2; ++i) std::swap(work.items[i], work.items[j - 1 - i]);
  DestroyAll(work);
  return true;
}

// The target is an index in the old order, in front of which the block lands. In [A B C D E], from
// 1, to 4 and n 2 move D down to index 1 and put the block at 4 - 2 = 2, giving [A D B C E].
bool DataArray::MoveElements(uint32_t from, uint32_t to, uint32_t n) {
  const uint32_t count = items_.count;
  if (from > count || n > count - from || to > count) return false;
  // A target inside the block or at either edge of it changes nothing: for from 1 and n 2 that is
  // a target of 1, 2 or 3.
  if (n == 0 || (from <= to && to <= from + n)) return true;
  auto* block = static_cast<DataItemT**>(qk_malloc(int64_t{n} * int64_t{sizeof(DataItemT*)}));
  if (block == nullptr) return false;
  DataItemT** items = items_.items;
  std::memcpy(block, items + from, size_t{n} * sizeof(DataItemT*));
  uint32_t place;
  if (to < from) {
    std::memmove(items + to + n, items + to, size_t(from - to) * sizeof(DataItemT*));
    place = to;
  } else {
    std::memmove(items + from, items + from + n, size_t(to - from - n) * sizeof(DataItemT*));
    place = to - n;
  }
  std::memcpy(items + place, block, size_t{n} * sizeof(DataItemT*));
  qk_free(block);
  // The saved form holds the old order: the whole array is written again.
  MarkContainerChanged(true);
  return true;
}

bool DataArray::Resize(uint32_t count) {
  if (!items_.Reserve(count)) return false;
  while (items_.count < count) items_.Add(nullptr);
  return true;
}

// Copies the source's elements under this array's element template into a separate list and swaps
// that in at the end. Moving an array onto itself rebuilds its elements under the current
// template; they wait in taken meanwhile and are swapped back if the rebuild fails.
ElementList* DataArray::Assign(ElementList* list, bool move, bool copyFlags) {
  if (list == nullptr) return nullptr;
  CopyNesting nesting;
  if (!nesting.Ok()) return nullptr;
  DataArray* source = list->Owner();
  source->Load(true);
  QKArray<DataItemT*> taken;
  if (source == this) {
    if (!move) return this;  // a copy of itself changes nothing
    taken.Swap(items_);
  } else {
    Load(true);
  }
  // Builds the new elements aside, so that running out of memory leaves the array as it was.
  QKArray<DataItemT*> built;
  const QKArray<DataItemT*>& from = source == this ? taken : source->items_;
  bool failed = !built.Reserve(from.count);
  // Moving out of its own elements would spoil them for a failure that brings them back.
  const bool moveElements = move && source != this;
  for (uint32_t i = 0; !failed && i < from.count; ++i) {
    DataItemT* element = from.items[i];
    if (element == nullptr || (element->GetFlags() & kFlagNotCopied)) continue;
    bool outOfMemory;
    DataItemT* copy = CreateItem(store_, this, elementTemplate_, nullptr, element->GetType(), &outOfMemory);
    if (copy == nullptr) {
      // No item without a memory failure means that this element cannot be made under the element
      // template; it is skipped and the copy goes on.
      failed = outOfMemory;  // out of memory: the array stays as it was
      continue;
    }
    if (!copy->CopyFrom(element, moveElements, copyFlags)) {
      // A value of another type that does not convert is left out; one of the same type ran out of memory.
      failed = copy->GetType() == element->GetType();
      copy->Destroy(kDestroyFree);
      continue;
    }
    built.Add(copy);
  }
  if (failed) {
    DestroyAll(built);
    if (source == this) taken.Swap(items_);
    return nullptr;
  }
  // The source may be an element of this array, which the clearing destroys.
  const uint64_t sourceStamp = source->stamp_;
  Clear();
  items_.Swap(built);
  pending_ = nullptr;
  DestroyAll(taken);
  if (copyFlags) stamp_ = sourceStamp;
  return this;
}

// Compares one level and queues the child containers in pairs. If other has kTypeNone it is taken
// as an empty array, provided both missing flags are set; one flag alone gives false.
bool DataArray::EqualsLevel(DataItemT* other, uint32_t compareFlags, PairList& pairs) {
  if (other == nullptr) return false;
  const int32_t otherType = other->GetType();
  ElementList* theirs = nullptr;
  if (otherType == kTypeNone) {
    const uint32_t both = kCompareMissingIfDefault | kCompareMissingIfTemporary;
    if ((compareFlags & both) != both) return false;
  } else if (otherType != kTypeArray) {
    return false;
  } else {
    theirs = other->GetArray();
    if (theirs == nullptr) return false;
  }
  Load(true);
  const uint32_t mine = items_.count;
  const uint32_t their = theirs ? theirs->GetCount() : 0;
  for (uint32_t i = 0; i < mine || i < their; ++i) {
    DataItemT* a = i < mine ? items_.items[i] : nullptr;
    DataItemT* b = i < their ? theirs->GetAt(i) : nullptr;
    if (a == nullptr && b == nullptr) {
      if (i >= mine || i >= their) return true;
      continue;
    }
    // A missing counterpart is replaced by the null item. The existing element is passed first
    // because Compare calls Equals on its first argument.
    if (!(a == nullptr ? pairs.Compare(b, NullItem()) : pairs.Compare(a, b ? b : NullItem()))) return false;
  }
  return true;
}

bool DataArray::IsDefault() {
  Load(true);
  for (DataItemT* element : items_)
    if (element != nullptr && !element->IsDefault()) return false;
  return true;
}

bool DataArray::ResetValue() {
  Load(true);
  if (items_.count != 0) MarkContainerChanged(true);
  Clear();
  return true;
}

void DataArray::MarkChildrenTemporary(bool on) {
  Load(true);
  for (DataItemT* element : items_)
    if (element != nullptr) element->SetFlags(on ? kFlagTemporary : 0, kFlagTemporary);
}

bool DataArray::WriteTo(ItemSink* sink, bool skipDefaults) {
  if ((flags_ & kFlagTemporary) || sink == nullptr) return false;
  Load(true);
  sink->SetElementCount(items_.count);
  for (uint32_t i = 0; i < items_.count; ++i) {
    DataItemT* element = items_.items[i];
    if (element == nullptr) return false;
    if (element->GetFlags() & kFlagTemporary) continue;
    ItemSink* child = sink->NewSink(element->GetStorageType());
    if (child == nullptr) return false;
    element->WriteTo(child, skipDefaults);
    // The element's own index is used, so a skipped temporary element leaves a gap in the sink:
    // with element 1 of 3 temporary, only indexes 0 and 2 are set.
    const bool set = sink->SetElement(i, child);
    child->Release();
    if (!set) return false;
  }
  return true;
}

// ---- DataDictionary ----

DataDictionary::DataDictionary(const ItemTemplate* tmpl, ItemSource* source) : ContainerItem(tmpl, source) {}

DataDictionary::~DataDictionary() {
  DestroyChildren();
  FreeEntries();
}

// Frees the names and the table but not the items, which must have been destroyed or handed on
// before.
void DataDictionary::FreeEntries() {
  for (uint32_t i = 0; i < count_; ++i) qk_free(entries_[i].name);
  qk_free(entries_);
  entries_ = nullptr;
  count_ = capacity_ = 0;
}

bool DataDictionary::TakeChildren(QKArray<DataItemT*>& into) {
  if (!into.GrowBy(count_)) return false;
  for (uint32_t i = 0; i < count_; ++i) into.Add(entries_[i].item);
  FreeEntries();
  return true;
}

const ItemTemplate* DataDictionary::GetTemplate() {
  const ItemTemplate* tmpl = RawTemplate();
  if (tmpl == nullptr) return nullptr;
  // A fixed template without children is treated as no template, so such a dictionary takes
  // members of any name, and a template that passes IsFixed after this call has at least one
  // child.
  return tmpl->IsLoose() || tmpl->ChildCount() != 0 ? tmpl : nullptr;
}

MemberMap* DataDictionary::GetDictionary() {
  Load(false);
  return this;
}

void DataDictionary::SwapState(DataItemImpl& other) {
  ContainerItem::SwapState(other);
  auto& theirs = static_cast<DataDictionary&>(other);
  std::swap(entries_, theirs.entries_);
  std::swap(count_, theirs.count_);
  std::swap(capacity_, theirs.capacity_);
}

// Answers the index of the name, or the complement of the place where it belongs. With entries "a"
// and "cc", the name "b" belongs at 1, so the answer is ~1 = -2 and the caller gets the place back
// as ~(-2) = 1.
int32_t DataDictionary::Search(const char16_t* name, uint32_t length) const {
  return SortedSearch(count_, [&](uint32_t i) {
    return CompareMemberNames(name, length, entries_[i].name, entries_[i].length);
  });
}

DataItemT* DataDictionary::Find(const char16_t* name, uint32_t length) const {
  const int32_t at = Search(name, length);
  return at >= 0 ? entries_[at].item : nullptr;
}

// The position must come from Search, as nothing here checks the order. The name is copied and the
// entry owns the copy. On failure the table keeps its entries and the caller still owns the item.
bool DataDictionary::InsertEntry(uint32_t position, DataItemT* item, const char16_t* name, uint32_t length) {
  char16_t* copy = CopyName(name, length);
  if (copy == nullptr) return false;
  void* block = entries_;
  if (!detail::ArrayGrow(&block, count_, &capacity_, count_ + 1, sizeof(MemberEntry))) {
    qk_free(copy);
    return false;
  }
  entries_ = static_cast<MemberEntry*>(block);
  std::memmove(entries_ + position + 1, entries_ + position, size_t(count_ - position) * sizeof(MemberEntry));
  entries_[position] = MemberEntry{copy, length, item};
  ++count_;
  return true;
}

// Takes over the item when it succeeds; on false the caller keeps it and must destroy it. An item
// already under the name is replaced in its entry, which keeps its own copy of the name.
bool DataDictionary::Put(DataItemT* item, const char16_t* name, uint32_t length) {
  const int32_t at = Search(name, length);
  if (at >= 0) {
    DataItemT* previous = entries_[at].item;
    entries_[at].item = item;
    if (previous != nullptr && previous != item) {
      QKArray<DataItemT*> work;
      if (work.Add(previous))
        DestroyAll(work);
      else
        previous->Destroy(kDestroyFree);
    }
    return true;
  }
  return InsertEntry(static_cast<uint32_t>(~at), item, name, length);
}

void DataDictionary::RemoveEntry(uint32_t index) {
  DataItemT* item = entries_[index].item;
  qk_free(entries_[index].name);
  std::memmove(entries_ + index, entries_ + index + 1, size_t(count_ - index - 1) * sizeof(MemberEntry));
  --count_;
  QKArray<DataItemT*> work;
  if (work.Add(item))
    DestroyAll(work);
  else if (item != nullptr)
    item->Destroy(kDestroyFree);
  MarkContainerChanged(true);
}

bool DataDictionary::RemoveAt(uint32_t index) {
  // Members under a fixed template cannot be removed, only reset; RemoveByName ends up here too
  // and obeys the same rule.
  if (IsFixed(GetTemplate())) return false;
  Load(false);
  if (index >= count_ || entries_[index].item == nullptr) return false;
  RemoveEntry(index);
  return true;
}

bool DataDictionary::RemoveByName(const char16_t* name, uint32_t length) {
  Load(false);
  const int32_t at = Search(name, length);
  if (at < 0) return false;
  return RemoveAt(static_cast<uint32_t>(at));
}

// An existing member of another type is neither replaced nor converted, unlike an array element in
// GetElementAs: the answer is null. With kTypeNone the member is answered whatever its type, and
// nothing is created.
DataItemT* DataDictionary::GetOrCreate(const char16_t* name, uint32_t length, int32_t type) {
  Load(false);
  const int32_t at = Search(name, length);
  if (at >= 0) {
    DataItemT* member = entries_[at].item;
    return member != nullptr && (type == kTypeNone || member->GetType() == type) ? member : nullptr;
  }
  if (type == kTypeNone) return nullptr;
  const ItemTemplate* tmpl = GetTemplate();
  const ItemTemplate* memberTemplate = nullptr;
  if (tmpl != nullptr) {
    // A fixed template admits no further names. A loose one describes new members by its first
    // child, and only that child's type is accepted.
    if (!tmpl->IsLoose()) return nullptr;
    memberTemplate = tmpl->FindChild(0);
    if (memberTemplate == nullptr || memberTemplate->type != type) return nullptr;
  }
  DataItemT* member = CreateItem(store_, this, memberTemplate, nullptr, type);
  if (member == nullptr) return nullptr;
  if (!InsertEntry(static_cast<uint32_t>(~at), member, name, length)) {
    member->Destroy(kDestroyFree);
    return nullptr;
  }
  MarkContainerChanged(false);
  return member;
}

bool DataDictionary::ResetMember(const char16_t* name, uint32_t length) {
  DataItemT* member = Find(name, length);
  return member != nullptr && member->ResetToDefault();
}

void DataDictionary::Clear() {
  DestroyChildren();
  FreeEntries();
}

// With a fixed template, the template's children decide the members and the source only supplies
// values by name; otherwise the source's own list decides. For a template naming a and b and a
// source holding b and c, a is made without source data, b is made from the source, and c is left
// out.
bool DataDictionary::Load(bool deep) {
  if (pending_ == nullptr) return !loadFailed_;
  ItemSource* source = pending_ == kNoSource ? nullptr : pending_;
  pending_ = nullptr;
  const ItemTemplate* tmpl = GetTemplate();
  const bool fixed = IsFixed(tmpl);
  uint32_t n = fixed ? tmpl->ChildCount() : 0;
  if (n == 0 && source != nullptr) {
    const int32_t members = source->GetMemberCount();
    n = members > 0 ? static_cast<uint32_t>(members) : 0;
  }
  // Past this point a dictionary without a fixed template has a source, since its n could only
  // come from one; the loop below relies on that when it reads member names without testing
  // source.
  if (n == 0) return true;
  // The table is sized in advance to save regrowing it member by member. A failure here can be
  // ignored because InsertEntry grows the table itself.
  if (capacity_ < n) {
    void* block = entries_;
    if (detail::ArrayGrow(&block, count_, &capacity_, n, sizeof(MemberEntry)))
      entries_ = static_cast<MemberEntry*>(block);
  }
  bool ok = true;
  const ItemTemplate* looseChild = tmpl != nullptr ? tmpl->FindChild(0) : nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    const ItemTemplate* t;
    ItemSource* member = nullptr;
    char16_t* ownedName = nullptr;
    const char16_t* name;
    uint32_t length;
    if (fixed) {
      t = tmpl->FindChild(i);
      if (t == nullptr || t->name == nullptr) continue;
      name = t->name;
      length = TextLength(name);
      if (source != nullptr) member = source->FindMember(name, length);
    } else {
      t = looseChild;
      if (!source->GetMemberName(static_cast<int32_t>(i), &ownedName, &length)) {
        ok = false;  // the members past this one are lost
        break;
      }
      name = ownedName;
      member = source->GetMemberAt(static_cast<int32_t>(i));
    }
    if (name != nullptr && length != 0) {
      bool outOfMemory;
      DataItemT* item =
          CreateItem(store_, this, t, member, member ? kTypeNone : (t ? t->type : kTypeNone), &outOfMemory);
      if (item != nullptr) {
        if (deep && !item->LoadAll()) ok = false;
        // Put also settles duplicate names: the later member replaces the earlier one.
        if (!Put(item, name, length)) {
          item->Destroy(kDestroyFree);
          ok = false;
        }
      } else if (outOfMemory) {
        ok = false;
      }
    }
    // Null when the name came from the template, which keeps its own text.
    qk_free(ownedName);
  }
  return EndLoad(ok);
}

namespace {

// A member an assignment visits: with a fixed template, the template's i-th member (found in the source
// by name); otherwise the source's i-th entry, under the loose template's member template.
struct AssignedMember {
  const ItemTemplate* t;
  const char16_t* name;
  uint32_t length;
  DataItemT* from;
};

uint32_t AssignedMemberCount(const ItemTemplate* tmpl, const DataDictionary* source) {
  return IsFixed(tmpl) ? tmpl->ChildCount() : source->ChildCount();
}

bool AssignedMemberAt(const ItemTemplate* tmpl, const DataDictionary* source, uint32_t i, AssignedMember* m) {
  if (IsFixed(tmpl)) {
    m->t = tmpl->FindChild(i);
    if (m->t == nullptr || m->t->name == nullptr) return false;
    m->name = m->t->name;
    m->length = TextLength(m->name);
    // Null when the source lacks a member the template names. A merge then skips the member
    // through IsCopied, while AssignSelf fills in the template's default.
    m->from = source->Find(m->name, m->length);
    return true;
  }
  const MemberEntry* entry = source->EntryAt(i);
  if (entry == nullptr) return false;
  m->t = tmpl != nullptr ? tmpl->FindChild(0) : nullptr;
  m->name = entry->name;
  m->length = entry->length;
  m->from = entry->item;
  return true;
}

bool IsCopied(const AssignedMember& m) { return m.from != nullptr && !(m.from->GetFlags() & kFlagNotCopied); }

// A new member of the type with t, holding a copy of `from` (or t's defaults when `from` is null or its
// value does not convert); null with *failed when memory ran out, null alone when nothing is to be made.
DataItemT* StageMember(SettingsStore* store, DataDictionary* parent, const ItemTemplate* t, int32_t type,
                       DataItemT* from, bool move, bool copyFlags, bool* failed) {
  DataItemT* item = CreateItem(store, parent, t, nullptr, type, failed);
  if (item == nullptr || from == nullptr) return item;
  // With the same type on both sides a failed conversion is ruled out, so the copy must have run
  // out of memory and the half-made item is dropped.
  if (!item->CopyFrom(from, move, copyFlags) && item->GetType() == from->GetType()) {
    item->Destroy(kDestroyFree);
    *failed = true;
    return nullptr;
  }
  return item;
}

// An existing member takes over the staged state when both are of one type (its object, and a script
// peer holding it, stay); answers the item that is to be destroyed.
DataItemT* TakeOver(DataItemT** slot, DataItemT* staged) {
  DataItemT* current = *slot;
  DataItemImpl* mine = current != nullptr ? AsImpl(current) : nullptr;
  DataItemImpl* theirs = AsImpl(staged);
  if (mine != nullptr && theirs != nullptr && current->GetType() == staged->GetType()) {
    // After the swap the staged object holds the old state, so destroying it frees what the member
    // had before.
    mine->SwapState(*theirs);
    return staged;
  }
  *slot = staged;
  return current;
}

}  // namespace

// A dictionary merge in two steps. Stage builds every new member and every new value aside, recursing
// into the existing sub-dictionaries, and reserves all the memory the changes need; Commit applies them
// with swaps and moves that cannot fail. Running out of memory while staging leaves the target as it was.
class MergePlan {
 public:
  MergePlan() = default;
  MergePlan(const MergePlan&) = delete;
  MergePlan& operator=(const MergePlan&) = delete;
  // Frees what was staged when the plan was not committed. Commit clears staged and ownedName as
  // it hands them over, so nothing is freed twice.
  ~MergePlan() {
    for (uint32_t i = 0; i < count_; ++i) {
      if (changes_[i].staged != nullptr) changes_[i].staged->Destroy(kDestroyFree);
      qk_free(changes_[i].ownedName);
    }
    qk_free(changes_);
  }

  bool Stage(DataDictionary* target, DataDictionary* source, bool move, bool copyFlags) {
    CopyNesting nesting;
    if (!nesting.Ok()) return false;
    source->Load(true);
    target->Load(true);
    const ItemTemplate* tmpl = target->GetTemplate();
    const uint32_t n = AssignedMemberCount(tmpl, source);
    uint32_t added = 0;
    for (uint32_t i = 0; i < n; ++i) {
      AssignedMember m;
      if (!AssignedMemberAt(tmpl, source, i, &m) || !IsCopied(m)) continue;
      DataItemT* existing = target->Find(m.name, m.length);
      // An existing dictionary is merged in place rather than replaced, so the target pointers
      // recorded for it stay valid through Commit.
      if (existing != nullptr && existing->GetType() == kTypeDictionary) {
        // A merge into the existing dictionary; a source that is no dictionary changes nothing.
        MemberMap* theirs = m.from->GetDictionary();
        DataDictionary* inner = existing->GetDictionary()->Owner();
        if (theirs == nullptr || theirs->Owner() == inner) continue;
        // The inner changes and their Finish go into the same flat list, ahead of this level's
        // later ones. Each change carries its own target, so Commit needs no recursion.
        if (!Stage(inner, theirs->Owner(), move, copyFlags) ||
            !Finish(inner, theirs->Owner()->GetSaveStamp(), copyFlags, m.from->GetFlags()))
          return false;
        continue;
      }
      // The place in the list is reserved before the item is staged, so the append at the end of
      // the loop cannot fail and lose it.
      if (!Grow()) return false;
      bool failed;
      DataItemT* staged =
          StageMember(target->store_, target, m.t, m.t ? m.t->type : m.from->GetType(), m.from, move, copyFlags, &failed);
      if (staged == nullptr) {
        if (failed) return false;
        continue;
      }
      Change change{target, m.name, m.length, staged, nullptr, 0, false};
      if (existing == nullptr) {
        change.ownedName = CopyName(m.name, m.length);
        if (change.ownedName == nullptr) {
          staged->Destroy(kDestroyFree);
          return false;
        }
        ++added;
      }
      changes_[count_++] = change;
    }
    // Reserving here lets Commit insert with a memmove alone. Only the capacity grows, so the
    // target's entries are still untouched if a later step fails.
    if (added != 0) {
      void* block = target->entries_;
      if (!detail::ArrayGrow(&block, target->count_, &target->capacity_, target->count_ + added, sizeof(MemberEntry)))
        return false;
      target->entries_ = static_cast<MemberEntry*>(block);
    }
    return true;
  }

  // The end of a dictionary's assignment: with copy flags its change stamp (and, below the top, its flags
  // 0x2 and 0x10) come from the source.
  bool Finish(DataDictionary* target, uint64_t stamp, bool copyFlags, uint32_t flags, bool top = false) {
    if (!Grow()) return false;
    Change change{target, nullptr, 0, nullptr, nullptr, stamp, copyFlags};
    change.flags = flags;
    change.top = top;
    changes_[count_++] = change;
    return true;
  }

  // The last allocation: room for every item the commit replaces.
  bool Ready() { return discard_.Reserve(count_); }

  // Applies the plan; cannot fail.
  void Commit() {
    QKArray<DataItemT*>& discard = discard_;
    for (uint32_t i = 0; i < count_; ++i) {
      Change& change = changes_[i];
      DataDictionary* target = change.target;
      // A change without a staged item is a Finish entry. It follows the changes of its own
      // dictionary, so stamp and flags are applied once the members are in place.
      if (change.staged == nullptr) {
        if (change.copyFlags) {
          if (!change.top) target->SetFlags(change.flags, kFlagTemporary | kFlagModified);
          target->stamp_ = change.stamp;
        }
        continue;
      }
      // Searched again because insertions made earlier in this loop shift the positions that held
      // while staging.
      const int32_t at = target->Search(change.name, change.length);
      if (at >= 0) {
        if (DataItemT* old = TakeOver(&target->entries_[at].item, change.staged)) discard.Add(old);
        // Null for a member that existed while staging. It is set here only if an earlier change
        // of this plan inserted the same name.
        qk_free(change.ownedName);
      } else {
        const uint32_t position = static_cast<uint32_t>(~at);
        std::memmove(target->entries_ + position + 1, target->entries_ + position,
                     size_t(target->count_ - position) * sizeof(MemberEntry));
        target->entries_[position] = MemberEntry{change.ownedName, change.length, change.staged};
        ++target->count_;
      }
      change.staged = nullptr;
      change.ownedName = nullptr;
    }
    // Old items are destroyed only after the loop, because the change names can point into the
    // source's text and the source may lie inside one of the items being replaced.
    DestroyAll(discard);
  }

 private:
  struct Change {
    DataDictionary* target;
    const char16_t* name;  // the member's name (the source's or the template's text)
    uint32_t length;
    DataItemT* staged;     // the new member or the existing one's new state; null: Finish
    char16_t* ownedName;   // a new entry's name, made while staging
    uint64_t stamp;
    bool copyFlags;
    uint32_t flags = 0;
    bool top = false;
  };

  bool Grow() {
    void* block = changes_;
    if (count_ == UINT32_MAX || !detail::ArrayGrow(&block, count_, &capacity_, count_ + 1, sizeof(Change))) return false;
    changes_ = static_cast<Change*>(block);
    return true;
  }

  Change* changes_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  QKArray<DataItemT*> discard_;
};

MemberMap* DataDictionary::Assign(MemberMap* map, bool move, bool copyFlags) {
  if (map == nullptr) return nullptr;
  DataDictionary* source = map->Owner();
  source->Load(true);
  Load(true);
  if (source == this) return move ? AssignSelf(copyFlags) : this;
  MergePlan plan;
  // Every step that can fail comes before Commit. On a failure the plan's destructor frees what
  // was staged and this dictionary keeps its members.
  if (!plan.Stage(this, source, move, copyFlags) || !plan.Finish(this, source->stamp_, copyFlags, 0, true) ||
      !plan.Ready())
    return nullptr;
  plan.Commit();
  return this;
}

// Rebuilds the members under the current template from the members it has: the new set is made aside
// and then takes the place of the old one; members that keep their name and type keep their objects.
MemberMap* DataDictionary::AssignSelf(bool copyFlags) {
  CopyNesting nesting;
  if (!nesting.Ok()) return nullptr;
  const ItemTemplate* tmpl = GetTemplate();
  const uint32_t n = AssignedMemberCount(tmpl, this);
  MemberEntry* built = n != 0 ? static_cast<MemberEntry*>(qk_malloc(int64_t{n} * int64_t{sizeof(MemberEntry)})) : nullptr;
  QKArray<DataItemT*> discard;
  // Room for the worst case, all count_ old items plus up to n built or replaced ones, so no Add
  // to discard can fail further down.
  bool failed = (n != 0 && built == nullptr) || !discard.Reserve(count_ + n);
  uint32_t count = 0;
  auto find = [&](const char16_t* name, uint32_t length) {
    return SortedSearch(count, [&](uint32_t i) { return CompareMemberNames(name, length, built[i].name, built[i].length); });
  };
  for (uint32_t i = 0; !failed && i < n; ++i) {
    AssignedMember m;
    if (!AssignedMemberAt(tmpl, this, i, &m)) continue;
    DataItemT* item = nullptr;
    if (IsCopied(m)) {
      // A copy, not a move: the old members stay whole until the new set is complete.
      item = StageMember(store_, this, m.t, m.t ? m.t->type : m.from->GetType(), m.from, false, copyFlags, &failed);
      if (failed) break;
    }
    // A template member without a value to copy is made with the template's defaults; without a
    // template the member is dropped.
    if (item == nullptr && m.t != nullptr) {
      item = StageMember(store_, this, m.t, m.t->type, nullptr, false, false, &failed);
      if (failed) break;
    }
    if (item == nullptr) continue;
    const int32_t at = find(m.name, m.length);
    if (at >= 0) {
      discard.Add(built[at].item);
      built[at].item = item;
      continue;
    }
    char16_t* name = CopyName(m.name, m.length);
    if (name == nullptr) {
      item->Destroy(kDestroyFree);
      failed = true;
      break;
    }
    const uint32_t position = static_cast<uint32_t>(~at);
    std::memmove(built + position + 1, built + position, size_t(count - position) * sizeof(MemberEntry));
    built[position] = MemberEntry{name, m.length, item};
    ++count;
  }
  // entries_ has not been touched yet, so dropping the built set leaves the dictionary as it was.
  if (failed) {
    for (uint32_t i = 0; i < count; ++i) {
      discard.Add(built[i].item);
      qk_free(built[i].name);
    }
    qk_free(built);
    DestroyAll(discard);
    return nullptr;
  }
  // Members that stay under their name take over the new state; everything old goes.
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t at = Search(built[i].name, built[i].length);
    if (at < 0) continue;
    DataItemT* staged = built[i].item;
    // The old object is put into the new table first and TakeOver decides. If the types match, it
    // stays there with the staged state and the staged object goes to the old table; if not, the
    // staged item stays and the old one goes back. The old table thus ends up holding only items
    // to be destroyed.
    built[i].item = entries_[at].item;
    DataItemT* old = TakeOver(&built[i].item, staged);
    entries_[at].item = old;
  }
  for (uint32_t i = 0; i < count_; ++i) {
    discard.Add(entries_[i].item);
    qk_free(entries_[i].name);
  }
  qk_free(entries_);
  entries_ = built;
  // The capacity is set to the entries in use, although the block was sized for n; a skipped
  // member only means that the table grows again sooner.
  count_ = capacity_ = count;
  pending_ = nullptr;
  DestroyAll(discard);
  return this;
}

bool DataDictionary::EqualsLevel(DataItemT* other, uint32_t compareFlags, PairList& pairs) {
  if (other == nullptr) return false;
  const uint32_t missingFlags = kCompareMissingIfDefault | kCompareMissingIfTemporary;
  const int32_t otherType = other->GetType();
  DataDictionary* theirs = nullptr;
  if (otherType == kTypeNone) {
    if ((compareFlags & missingFlags) != missingFlags) return false;
    // With both missing flags set, a temporary dictionary equals a missing one whatever it
    // contains.
    if (flags_ & kFlagTemporary) return true;
  } else if (otherType != kTypeDictionary) {
    return false;
  } else {
    MemberMap* map = other->GetDictionary();
    if (map == nullptr) return false;
    theirs = map->Owner();
  }
  Load(true);
  const uint32_t theirCount = theirs ? theirs->count_ : 0;
  if (!(compareFlags & missingFlags)) {
    // With neither missing flag set, other must have been a dictionary, so theirs is not null
    // here. Both tables have the same sort order, so equal dictionaries match entry by entry.
    if (theirCount != count_) return false;
    for (uint32_t i = 0; i < count_; ++i) {
      const MemberEntry& a = entries_[i];
      const MemberEntry& b = theirs->entries_[i];
      if (CompareMemberNames(a.name, a.length, b.name, b.length) != 0) return false;
      if (a.item == nullptr || !pairs.Compare(a.item, b.item ? b.item : NullItem())) return false;
    }
    return true;
  }
  uint32_t i = 0;
  uint32_t j = 0;
  // Merges the two sorted tables. For {a, c} against {b, c}, a is compared with the null item,
  // then b with the null item, then c with c. A member that one side lacks is thus judged by
  // whether it equals a missing one.
  while (i < count_ || j < theirCount) {
    int c;
    if (i == count_)
      c = 1;
    else if (j == theirCount)
      c = -1;
    else
      c = CompareMemberNames(entries_[i].name, entries_[i].length, theirs->entries_[j].name, theirs->entries_[j].length);
    bool equal;
    if (c == 0) {
      DataItemT* a = entries_[i++].item;
      DataItemT* b = theirs->entries_[j++].item;
      equal = a == nullptr ? (b == nullptr || pairs.Compare(b, NullItem())) : pairs.Compare(a, b ? b : NullItem());
    } else if (c < 0) {
      DataItemT* a = entries_[i++].item;
      equal = a == nullptr || pairs.Compare(a, NullItem());
    } else {
      DataItemT* b = theirs->entries_[j++].item;
      equal = b == nullptr || pairs.Compare(b, NullItem());
    }
    if (!equal) return false;
  }
  return true;
}

bool DataDictionary::IsDefault() {
  Load(true);
  for (uint32_t i = 0; i < count_; ++i)
    if (entries_[i].item != nullptr && !entries_[i].item->IsDefault()) return false;
  return true;
}

bool DataDictionary::ResetValue() {
  Load(true);
  // The members of a fixed template have to stay, so each is reset in place; otherwise the reset
  // empties the dictionary.
  if (IsFixed(GetTemplate())) {
    for (uint32_t i = 0; i < count_; ++i)
      if (entries_[i].item != nullptr) entries_[i].item->ResetToDefault();
    return true;
  }
  if (count_ != 0) MarkContainerChanged(true);
  Clear();
  return true;
}

void DataDictionary::MarkChildrenTemporary(bool on) {
  Load(true);
  for (uint32_t i = 0; i < count_; ++i)
    if (entries_[i].item != nullptr) entries_[i].item->SetFlags(on ? kFlagTemporary : 0, kFlagTemporary);
}

bool DataDictionary::WriteTo(ItemSink* sink, bool skipDefaults) {
  if ((flags_ & kFlagTemporary) || sink == nullptr) return false;
  Load(true);
  sink->Reserve(count_);
  for (uint32_t i = 0; i < count_; ++i) {
    const MemberEntry& entry = entries_[i];
    DataItemT* member = entry.item;
    if (member == nullptr) return false;
    if (member->GetFlags() & kFlagTemporary) continue;
    const ItemTemplate* tmpl = member->GetTemplate();
    // An array or dictionary with a template is left out when it has no children; one without a
    // template is still written, empty.
    if (tmpl != nullptr && (tmpl->type == kTypeArray || tmpl->type == kTypeDictionary)) {
      ItemContainer* children = member->GetContainer();
      if (children == nullptr || children->GetCount() == 0) continue;
    }
    ItemSink* child = sink->NewSink(member->GetStorageType());
    if (child == nullptr) return false;
    bool ok = true;
    if (member->WriteTo(child, skipDefaults)) {
      // A value that is no container counts as 1. A templated container whose children were all
      // skipped while writing has size 0 and is not added.
      uint32_t size = 1;
      if (child->GetType() == kTypeArray)
        size = child->GetElementCount();
      else if (child->GetType() == kTypeDictionary)
        size = child->GetMemberCount();
      if (tmpl == nullptr || size != 0) ok = sink->AddMember(child, entry.name, entry.length);
    }
    child->Release();
    if (!ok) return false;
  }
  return true;
}

// ---- paths ----

namespace {

struct Segment {
  bool isIndex;
  const char16_t* name;
  uint32_t length;
  uint32_t index;
};

bool IsDelimiter(char16_t c) { return c == u'.' || c == u'[' || c == u']'; }

// Walks the segments of a path; Next answers 1 with a segment, 0 at the end, -1 for an invalid path.
class PathCursor {
 public:
  PathCursor(const char16_t* text, uint32_t length) : p_(text), end_(text + length) {}

  // The path "a.b[2]" gives the name a, the name b and the index 2. A dot asks for a name, but a
  // bracket needs none before it, so "[3].x" starts with an index and "a.[1]" reads as "a[1]". The
  // path "a..b" has an empty name in the middle, which ValidPath refuses only for creation.
  int Next(Segment* s) {
    for (;;) {
      if (expectName_) {
        expectName_ = false;
        const char16_t* q = p_;
        while (q < end_ && !IsDelimiter(*q)) ++q;
        if (q < end_ && *q == u']') return -1;
        if (q == p_ && q < end_ && *q == u'[') continue;  // no segment before an index
        *s = Segment{false, p_, static_cast<uint32_t>(q - p_), 0};
        p_ = q;
        return 1;
      }
      if (p_ == end_) return 0;
      if (*p_ == u'.') {
        ++p_;
        expectName_ = true;
        continue;
      }
      if (*p_ != u'[') return -1;
      ++p_;
      uint64_t value = 0;
      for (; p_ < end_ && *p_ != u']'; ++p_) {
        if (*p_ < u'0' || *p_ > u'9') return -1;
        value = value * 10 + (*p_ - u'0');
        // Checked after each digit, so the 64-bit value cannot overflow: it is at most 2147483647
        // * 10 + 9 before the test.
        if (value > 0x7FFFFFFF) return -1;
      }
      if (p_ == end_) return -1;
      ++p_;
      *s = Segment{true, nullptr, 0, static_cast<uint32_t>(value)};
      return 1;
    }
  }

 private:
  const char16_t* p_;
  const char16_t* end_;
  bool expectName_ = true;
};

// Frees an owned path text when the operation ends.
struct PathText {
  explicit PathText(WideTextBuffer path) : path_(path) {}
  ~PathText() {
    if (path_.length & kPathOwned) delete[] path_.text;
  }
  const char16_t* Text() const { return path_.text; }
  uint32_t Length() const { return path_.length & ~kPathOwned; }
  WideTextBuffer path_;
};

// A path that parses; with creatable, also one whose every name can exist (none is empty).
bool ValidPath(const char16_t* text, uint32_t length, bool creatable = false) {
  if (text == nullptr || length == 0) return false;
  PathCursor cursor(text, length);
  Segment s;
  int r;
  while ((r = cursor.Next(&s)) == 1)
    if (creatable && !s.isIndex && s.length == 0) return false;
  return r == 0;
}

// An empty member name is a segment of a valid path that designates no item: it is never found and
// never created, as loading skips such members.
DataItemT* StepFind(DataItemT* current, const Segment& s) {
  if (!s.isIndex && s.length == 0) return nullptr;
  if (s.isIndex) {
    ItemContainer* children = current->GetContainer();
    return children ? children->GetAt(s.index) : nullptr;
  }
  MemberMap* map = current->GetDictionary();
  return map ? map->Owner()->Find(s.name, s.length) : nullptr;
}

DataItemT* StepCreate(DataItemT* current, const Segment& s, int32_t type) {
  if (!s.isIndex && s.length == 0) return nullptr;
  const int32_t currentType = current->GetType();
  if (currentType == kTypeNone) {
    // On an accessor whose item is missing, IsType writes and so creates the container that the
    // segment needs; GetTarget then gives the created item itself in place of the accessor.
    if (!current->IsType(s.isIndex ? kTypeArray : kTypeDictionary)) return nullptr;
    current = current->GetTarget();
  } else if (currentType != kTypeArray && currentType != kTypeDictionary) {
    return nullptr;
  }
  if (current->GetType() == kTypeArray) {
    if (!s.isIndex) return nullptr;
    ElementList* list = current->GetArray();
    if (list == nullptr) return nullptr;
    // An existing element of another type is replaced. An index past the end appends instead, so
    // [7] in an array of 2 creates element 2 and does not fill the places between.
    DataItemT* element = list->Owner()->GetElementAs(s.index, type);
    return element ? element : list->InsertNew(0xFFFFFFFFu, type);
  }
  MemberMap* map = current->GetDictionary();
  if (map == nullptr) return nullptr;
  if (!s.isIndex) return map->GetOrCreate(s.name, s.length, type);
  // An index into a dictionary finds an existing member only; without a name nothing can be
  // created.
  DataItemT* member = map->GetAt(s.index);
  return member != nullptr && (type == kTypeNone || member->GetType() == type) ? member : nullptr;
}

}  // namespace

DataItemT* FindPath(DataItemT* item, WideTextBuffer path) {
  PathText text(path);
  if (item == nullptr || !ValidPath(text.Text(), text.Length())) return nullptr;
  DataItemT* current = item->ResolveOrCreate(kTypeNone);
  PathCursor cursor(text.Text(), text.Length());
  Segment s;
  while (current != nullptr && cursor.Next(&s) == 1) current = StepFind(current, s);
  return current;
}

DataItemT* ResolvePath(DataItemT* item, WideTextBuffer path, int32_t type, bool strict) {
  PathText text(path);
  // The whole path is parsed before the first step is taken, so a malformed tail cannot leave part
  // of the path created.
  if (item == nullptr || !ValidPath(text.Text(), text.Length(), true)) return nullptr;
  PathCursor cursor(text.Text(), text.Length());
  Segment s;
  cursor.Next(&s);
  DataItemT* current = item;
  // Each step is created with the container type that the following segment needs. For "a[0].b"
  // with type kTypeInt, a becomes an array, element 0 a dictionary and b an int.
  for (;;) {
    Segment next;
    const bool last = cursor.Next(&next) != 1;
    if (last) {
      DataItemT* found = StepCreate(current, s, type);
      // Without strict, an existing dictionary member of another type is accepted as well, since
      // GetOrCreate with kTypeNone answers any type and creates nothing.
      if (found == nullptr && !strict && type != kTypeNone) found = StepCreate(current, s, kTypeNone);
      return found;
    }
    current = StepCreate(current, s, next.isIndex ? kTypeArray : kTypeDictionary);
    if (current == nullptr) return nullptr;
    s = next;
  }
}

DataItemImpl* NewArrayItem(const ItemTemplate* tmpl, ItemSource* source) { return new DataArray(tmpl, source); }

DataItemImpl* NewDictionaryItem(const ItemTemplate* tmpl, ItemSource* source) {
  return new DataDictionary(tmpl, source);
}

}  // namespace qk::settings
