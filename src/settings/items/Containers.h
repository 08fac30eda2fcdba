// The container items: DataArray, an ordered list of elements (a slot may be empty), and DataDictionary,
// named members kept sorted by name (shorter first, then by UTF-16 code unit). Both fill themselves from
// an ItemSource when they get their store (so a tree built from a source is read whole at creation), let
// their template decide which members and elements may exist, merge (dictionaries) or replace (arrays) on
// assignment, and free their subtrees without recursion.
#pragma once

#include "qkcrt/QKArray.h"
#include "settings/items/DataItem.h"

namespace qk::settings {

// Name order of members: length first, then code units; 0 when equal.
int CompareMemberNames(const char16_t* a, uint32_t aLength, const char16_t* b, uint32_t bLength);

class ContainerItem : public DataItemImpl {
 public:
  uint64_t GetSaveStamp() override { return stamp_; }
  void SetSaveStamp(uint64_t stamp) override {
    stamp_ = stamp;
    flags_ &= ~kFlagModified;
  }
  bool LoadAll() override { return Load(true); }
  void SetRoot(SettingsStore* store, bool recursive) override;

  // Fills the container from its pending source; deep also loads every child made.
  virtual bool Load(bool deep) = 0;
  // Moves the children (last at the end) into the list for destruction, leaving the container empty;
  // false when the list cannot grow (nothing moved then).
  virtual bool TakeChildren(QKArray<DataItemT*>& into) = 0;
  virtual uint32_t ChildCount() const = 0;
  virtual DataItemT* ChildAt(uint32_t index) const = 0;

  // Changes counted in the store, flags assigned and modified, and stale when asked.
  void MarkContainerChanged(bool stale);
  // Compares the trees with a list of pairs instead of recursion, so that any depth fits on the stack.
  bool Equals(DataItemT* other, uint32_t compareFlags) final;
  void SwapState(DataItemImpl& other) override;

 protected:
  // The pairs of children that Equals still has to compare.
  struct ItemPair {
    DataItemT* mine;
    DataItemT* theirs;
  };
  class PairList;

  ContainerItem(const ItemTemplate* tmpl, ItemSource* source);
  // This level of Equals: false when it already differs here, else true with the child pairs given to
  // the list (which may compare them at once).
  virtual bool EqualsLevel(DataItemT* other, uint32_t compareFlags, PairList& pairs) = 0;
  // Destroys every child without recursion, last first.
  void DestroyChildren();

  // Ends a load: a failed one (memory ran out, a child could not be read) stays failed, so that a
  // later LoadAll of the tree still reports it.
  bool EndLoad(bool ok) {
    if (!ok) loadFailed_ = true;
    return !loadFailed_;
  }

  ItemSource* pending_;  // null: loaded; kNoSource: nothing to read; else read from it
  uint64_t stamp_ = 0;
  bool loadFailed_ = false;

  static ItemSource* const kNoSource;
};

class DataArray final : public ContainerItem, public ElementList {
 public:
  DataArray(const ItemTemplate* tmpl, ItemSource* source);
  ~DataArray() override;

  int32_t GetType() override { return kTypeArray; }
  ItemContainer* GetContainer() override { return GetArray(); }
  ElementList* GetArray() override;
  ElementList* SetArray(ElementList* list, bool move) override { return Assign(list, move, false); }
  bool IsDefault() override;
  bool ResetValue() override;
  bool WriteTo(ItemSink* sink, bool skipDefaults) override;
  void MarkChildrenTemporary(bool on) override;
  void OnTemplateChanged() override;
  const void* SetTypedValue(void* value, bool move, bool copyFlags) override {
    return Assign(static_cast<ElementList*>(value), move, copyFlags);
  }

  // Element list.
  DataItemT* GetAt(uint32_t index) override { return index < items_.count ? items_.items[index] : nullptr; }
  uint32_t GetCount() override { return items_.count; }
  void Clear() override;
  bool RemoveAt(uint32_t index) override { return RemoveRange(index, 1); }
  DataItemT* InsertNew(uint32_t index, int32_t type) override;
  DataArray* Owner() override { return this; }

  // The element at index, replaced by a new one of the type when the slot is empty or of another type.
  DataItemT* GetElementAs(uint32_t index, int32_t type);
  // Start 0xFFFFFFFF means the last element.
  bool RemoveRange(uint32_t start, uint32_t count);
  // Moves count elements from `from` to stand before the element that was at `to` (positions before
  // the move) and marks the array changed; false when the block or the destination lies outside the
  // array or the block cannot be set aside.
  bool MoveElements(uint32_t from, uint32_t to, uint32_t count);
  // Appends empty slots up to count; never shrinks.
  bool Resize(uint32_t count);
  int32_t ElementType() const { return elementTemplate_ ? elementTemplate_->type : kTypeNone; }

  bool Load(bool deep) override;
  bool TakeChildren(QKArray<DataItemT*>& into) override;
  void SwapState(DataItemImpl& other) override;
  uint32_t ChildCount() const override { return items_.count; }
  DataItemT* ChildAt(uint32_t index) const override { return items_.items[index]; }

 protected:
  bool EqualsLevel(DataItemT* other, uint32_t compareFlags, PairList& pairs) override;

 private:
  ElementList* Assign(ElementList* list, bool move, bool copyFlags);

  QKArray<DataItemT*> items_;
  const ItemTemplate* elementTemplate_ = nullptr;
};

struct MemberEntry {
  char16_t* name;  // owned, terminated
  uint32_t length;
  DataItemT* item;
};

class DataDictionary final : public ContainerItem, public MemberMap {
 public:
  DataDictionary(const ItemTemplate* tmpl, ItemSource* source);
  ~DataDictionary() override;

  int32_t GetType() override { return kTypeDictionary; }
  ItemContainer* GetContainer() override { return GetDictionary(); }
  MemberMap* GetDictionary() override;
  MemberMap* SetDictionary(MemberMap* map, bool move) override { return Assign(map, move, false); }
  const ItemTemplate* GetTemplate() override;
  bool IsDefault() override;
  bool ResetValue() override;
  bool WriteTo(ItemSink* sink, bool skipDefaults) override;
  void MarkChildrenTemporary(bool on) override;
  const void* SetTypedValue(void* value, bool move, bool copyFlags) override {
    return Assign(static_cast<MemberMap*>(value), move, copyFlags);
  }

  // Member map.
  DataItemT* GetAt(uint32_t index) override { return index < count_ ? entries_[index].item : nullptr; }
  uint32_t GetCount() override { return count_; }
  void Clear() override;
  bool RemoveAt(uint32_t index) override;
  DataItemT* GetOrCreate(const char16_t* name, uint32_t length, int32_t type) override;
  bool ResetMember(const char16_t* name, uint32_t length) override;
  DataDictionary* Owner() override { return this; }

  // The member of exactly that name, or null.
  DataItemT* Find(const char16_t* name, uint32_t length) const;
  // Name of the member at index (name order); null past the end.
  const MemberEntry* EntryAt(uint32_t index) const { return index < count_ ? &entries_[index] : nullptr; }
  // Puts the item under the name (replacing and destroying a previous member); false when memory runs
  // out (the item stays the caller's).
  bool Put(DataItemT* item, const char16_t* name, uint32_t length);
  bool RemoveByName(const char16_t* name, uint32_t length);

  bool Load(bool deep) override;
  bool TakeChildren(QKArray<DataItemT*>& into) override;
  void SwapState(DataItemImpl& other) override;
  uint32_t ChildCount() const override { return count_; }
  DataItemT* ChildAt(uint32_t index) const override { return entries_[index].item; }

 protected:
  bool EqualsLevel(DataItemT* other, uint32_t compareFlags, PairList& pairs) override;

 private:
  friend class MergePlan;

  MemberMap* Assign(MemberMap* map, bool move, bool copyFlags);
  MemberMap* AssignSelf(bool copyFlags);
  // Index of the name, or the one's complement of its insertion position.
  int32_t Search(const char16_t* name, uint32_t length) const;
  bool InsertEntry(uint32_t position, DataItemT* item, const char16_t* name, uint32_t length);
  void RemoveEntry(uint32_t index);
  void FreeEntries();
  const ItemTemplate* RawTemplate() { return DataItemImpl::GetTemplate(); }

  MemberEntry* entries_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// A path text: the low 31 bits of length are its characters; with bit 31 set the operation frees the
// text afterwards (with the standard library's delete[]).
struct WideTextBuffer {
  const char16_t* text;
  uint32_t length;
};
inline constexpr uint32_t kPathOwned = 0x80000000u;

// The item at the path below the item's target, or null.
DataItemT* FindPath(DataItemT* item, WideTextBuffer path);
// The item at the path, created (with the containers on the way) when missing; null when the path is
// invalid or an item cannot be made. Strict: never an item of another type than the one asked for.
DataItemT* ResolvePath(DataItemT* item, WideTextBuffer path, int32_t type, bool strict);

}  // namespace qk::settings
