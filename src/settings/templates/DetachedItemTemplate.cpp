/*
 * Copies an item template, with the member arrays, texts, value specifications and case cells
 * under it, into blocks owned by one DetachedItemTemplate. Create builds the holder and runs a
 * DetachedCopier, which recurses through the source and enters each block in one of the holder's
 * lists as it is made. A throw part-way therefore leaves the destructor able to free what exists,
 * and Release runs that same destructor when the count reaches zero.
 */
#include "settings/templates/DetachedItemTemplate.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <new>
#include <string_view>

#include "qkcrt/QKMemory.h"
#include "settings/items/ItemTypes.h"

namespace qk::settings {

namespace {

// The slot is added before the block is allocated: growing the list can throw, and at that point
// there is no block yet to lose.
template <class T>
T* Own(std::vector<T*, QKAllocator<T*>>& list, int64_t bytes) {
  list.push_back(nullptr);
  void* block = qk_calloc(bytes);
  if (block == nullptr) {
    list.pop_back();
    throw std::bad_alloc();
  }
  list.back() = static_cast<T*>(block);
  return list.back();
}

// Counts the entries including the closing marker, which sits in first. The marker between
// admissible and excluded ranges sits in second and does not stop the scan, so one range of each
// kind gives 4.
size_t SpecEntryCount(const ValueSpecRecord* spec) {
  if (spec->kind == kRangesNone) return 0;
  size_t n = 0;
  for (;;) {
    uint64_t bits;
    std::memcpy(&bits, &spec->entries[n++].first, sizeof bits);
    if (bits == kRangeMarkerBits) return n;
  }
}

}  // namespace

class DetachedCopier {
 public:
  explicit DetachedCopier(DetachedItemTemplate& out) : out_(out) {}

  void Copy(const ItemTemplate& source, ItemTemplate& copy) {
    // The shallow copy brings over type and flags; pointers in name, link and value still refer to
    // the source until replaced below.
    copy = source;
    copy.name = Text(source.name);
    switch (source.type) {
      case kTypeString:
        copy.value = reinterpret_cast<uintptr_t>(Text(source.DefaultText()));
        [[fallthrough]];
      case kTypeBool:
      case kTypeInt:
      case kTypeInt64:
      case kTypeDouble:
      case kTypeStream:
      case kTypeObject:
        copy.link = source.link ? Spec(static_cast<const ValueSpecRecord*>(source.link)) : nullptr;
        break;
      case kTypeArray:
        if (source.link != nullptr) {
          ItemTemplate* array = NewArray(1);
          Copy(*source.Children(), array[0]);
          copy.link = array;
          copy.value = 1;
        }
        break;
      case kTypeDictionary: {
        const ItemTemplate* members = source.Children();
        int64_t count = static_cast<int64_t>(source.value);
        // A negative count means the array is ended by a record of type 0, so its members are
        // counted here.
        if (members != nullptr && count < 0)
          for (count = 0; members[count].type != 0; ++count) {
          }
        if (members == nullptr || count <= 0) {
          copy.link = nullptr;
          break;
        }
        ItemTemplate* array = NewArray(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) Copy(members[i], array[i]);
        copy.link = array;
        copy.value = static_cast<uint64_t>(count);
        break;
      }
      default:
        copy.link = nullptr;
        break;
    }
  }

 private:
  ItemTemplate* NewArray(size_t count) {
    return Own(out_.arrays_, static_cast<int64_t>((count + 1) * sizeof(ItemTemplate)));
  }

  // Equal texts share one copy, found by content. The map's key views the copied block, not the
  // source. For "ab" the block has 3 units: 2 are copied and the last stays zero from qk_calloc.
  const char16_t* Text(const char16_t* text) {
    if (text == nullptr) return nullptr;
    const std::u16string_view view(text);
    if (auto it = texts_.find(view); it != texts_.end()) return it->second;
    char16_t* copy = Own(out_.texts_, static_cast<int64_t>((view.size() + 1) * sizeof(char16_t)));
    std::memcpy(copy, text, view.size() * sizeof(char16_t));
    texts_.emplace(std::u16string_view(copy, view.size()), copy);
    return copy;
  }

  const ValueSpecRecord* Spec(const ValueSpecRecord* source) {
    if (auto it = specs_.find(source); it != specs_.end()) return it->second;
    const size_t entries = SpecEntryCount(source);
    const int64_t bytes =
        static_cast<int64_t>(offsetof(ValueSpecRecord, entries) + sizeof(RangeEntry) * (entries ? entries : 1));
    auto* copy = Own(out_.specs_, bytes);
    copy->kind = source->kind;
    if (entries != 0) std::memcpy(copy->entries, source->entries, entries * sizeof(RangeEntry));
    copy->cases = Cases(source->cases);
    specs_.emplace(source, copy);
    return copy;
  }

  CaseCell* Cases(CaseCell* source) {
    if (source == nullptr || cell::Table(source, true) == nullptr) return nullptr;
    if (auto it = cells_.find(source); it != cells_.end()) return it->second;
    // cell::Copy makes its own block, so the slot is reserved by hand, in the order Own uses.
    out_.cells_.push_back(nullptr);
    CaseCell* copy = cell::Copy(source);
    if (copy == nullptr) {
      out_.cells_.pop_back();
      throw std::bad_alloc();
    }
    out_.cells_.back() = copy;
    cells_.emplace(source, copy);
    return copy;
  }

  template <class K, class V>
  using Map = std::map<K, V, std::less<>, QKAllocator<std::pair<const K, V>>>;

  DetachedItemTemplate& out_;
  Map<std::u16string_view, const char16_t*> texts_;
  Map<const ValueSpecRecord*, const ValueSpecRecord*> specs_;
  Map<CaseCell*, CaseCell*> cells_;
};

// The count starts at 0, so the caller must AddRef before the first Release: a Release from 0
// returns -1 and frees nothing.
DetachedItemTemplate* DetachedItemTemplate::Create(const ItemTemplate* tmpl) {
  if (tmpl == nullptr) return nullptr;
  void* block = qk_malloc(sizeof(DetachedItemTemplate));
  if (block == nullptr) throw std::bad_alloc();
  auto* copy = new (block) DetachedItemTemplate();
  try {
    DetachedCopier(*copy).Copy(*tmpl, copy->root_);
  } catch (...) {
    copy->~DetachedItemTemplate();
    qk_free(block);
    throw;
  }
  return copy;
}

DetachedItemTemplate::~DetachedItemTemplate() {
  for (ItemTemplate* array : arrays_) qk_free(array);
  for (ValueSpecRecord* spec : specs_) qk_free(spec);
  for (CaseCell* c : cells_) cell::Delete(c);
  for (char16_t* text : texts_) qk_free(text);
}

int32_t DetachedItemTemplate::Release() {
  // fetch_sub returns the old count, so an old count of 1 gives 0 and destroys. The result is kept
  // in a local because refs_ is gone after qk_free.
  const int32_t count = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    this->~DetachedItemTemplate();
    qk_free(this);
  }
  return count;
}

}  // namespace qk::settings
