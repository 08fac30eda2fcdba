// The item interface of settings trees and the state that every item shares.
//
// Every value of a settings tree is a data item: a heap object (in-house allocator) holding one typed
// value with its flags, its template and the store it belongs to. Containers own their children and
// destroy them with Destroy; the store owns the root; accessors never own what they resolve. Items are
// not reference counted (Release answers -1) and take no lock: callers hold the store's lock.
//
// Pointer results mean success (a pointer to the value) or failure (null). An operation a class does not
// support answers null, 0 or false and changes nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "qkcrt/QKString.h"
#include "settings/items/ItemTemplate.h"
#include "settings/items/ItemTypes.h"

struct IUnknown;

namespace qk::io {
class IoStream;
}

namespace qk::settings {

class SettingsStore;
class ItemSink;
class ItemSource;
class ElementList;
class MemberMap;
class ItemContainer;

// The owner side of a template reference: AddRef/Release of its data, the root record, and Delete of
// the source itself.
class TemplateSource {
 public:
  virtual void AddRef(void* data) = 0;
  virtual void Release(void* data) = 0;
  virtual const ItemTemplate* GetRoot(void* data) = 0;
  virtual void Delete() = 0;

 protected:
  ~TemplateSource() = default;
};

// A heap pair {data, source} (in-house allocator) through which an item or a store owns a template.
struct TemplateRef {
  void* data;
  TemplateSource* source;

  // A new pair; null when memory runs out.
  static TemplateRef* Make(void* data, TemplateSource* source);
  // Release(data) when there is data, Delete the source, free the pair. Null does nothing.
  static void Drop(TemplateRef* ref);
  const ItemTemplate* Root() const { return source ? source->GetRoot(data) : nullptr; }
};

class DataItemT {
 public:
  virtual int32_t Release() = 0;
  virtual bool Retain() = 0;
  virtual DataItemT* GetTarget() = 0;
  virtual DataItemT* Resolve(int32_t type) = 0;
  virtual DataItemT* ResolveOrCreate(int32_t type) = 0;
  virtual SettingsStore* GetRoot() = 0;
  virtual void Destroy(uint32_t flags) = 0;
  virtual bool Equals(DataItemT* other, uint32_t compareFlags) = 0;
  virtual uint64_t GetSaveStamp() = 0;
  virtual void SetSaveStamp(uint64_t stamp) = 0;
  virtual void SetRoot(SettingsStore* store, bool recursive) = 0;
  virtual const char16_t* GetValueName() = 0;
  virtual ItemContainer* GetContainer() = 0;
  // (GetObject is a macro of the Windows headers.)
  virtual IUnknown* GetObjectValue() = 0;
  virtual MemberMap* GetDictionary() = 0;
  virtual ElementList* GetArray() = 0;
  virtual io::IoStream* GetStream() = 0;
  virtual QKString* GetString() = 0;
  virtual double* GetDouble(double* out) = 0;
  virtual int64_t* GetInt64(int64_t* out) = 0;
  virtual int32_t* GetInt(int32_t* out) = 0;
  virtual bool* GetBool(bool* out) = 0;
  virtual const void* SetValueName(TextView text) = 0;
  virtual const void* SetContainer(const void* any) = 0;
  virtual bool SetObjectValue(IUnknown* object) = 0;
  virtual MemberMap* SetDictionary(MemberMap* map, bool move) = 0;
  virtual ElementList* SetArray(ElementList* list, bool move) = 0;
  virtual io::IoStream* SetStream(io::IoStream* stream, bool move) = 0;
  virtual const void* SetString(QKString* text, bool move) = 0;
  virtual const double* SetDouble(const double* value) = 0;
  virtual const int64_t* SetInt64(const int64_t* value) = 0;
  virtual const int32_t* SetInt(const int32_t* value) = 0;
  virtual const bool* SetBool(const bool* value) = 0;
  virtual bool CopyFrom(DataItemT* source, bool move, bool copyFlags) = 0;
  virtual int32_t GetType() = 0;
  virtual bool IsType(int32_t type) = 0;
  virtual bool WriteTo(ItemSink* sink, bool skipDefaults) = 0;
  virtual bool LoadAll() = 0;
  virtual const ItemTemplate* GetTemplate() = 0;
  virtual bool SetTemplate(TemplateRef* ref) = 0;
  virtual bool SetTemplateCopy(const ItemTemplate* tmpl) = 0;
  virtual bool IsDefault() = 0;
  virtual bool ResetToDefault() = 0;
  virtual int32_t GetStorageType() = 0;
  virtual bool GetText(QKString* out) = 0;
  virtual bool SetText(TextView text) = 0;
  virtual void MarkChildrenTemporary(bool on) = 0;
  virtual uint32_t GetFlags() = 0;
  virtual void SetFlags(uint32_t value, uint32_t mask) = 0;
  virtual bool IsTransient() = 0;
  virtual DataItemT* GetPersistent() = 0;

 protected:
  DataItemT() = default;
  ~DataItemT() = default;
};

// Children of a container: element list of an Array, member map of a Dictionary.
class ItemContainer {
 public:
  virtual DataItemT* GetAt(uint32_t index) = 0;
  virtual uint32_t GetCount() = 0;
  // Destroys every child, last first; no change marking.
  virtual void Clear() = 0;
  virtual bool RemoveAt(uint32_t index) = 0;

 protected:
  ~ItemContainer() = default;
};

class DataArray;
class DataDictionary;

class ElementList : public ItemContainer {
 public:
  // A new element of that type at min(index, count) (so -1 appends); null on failure.
  virtual DataItemT* InsertNew(uint32_t index, int32_t type) = 0;
  virtual DataArray* Owner() = 0;

 protected:
  ~ElementList() = default;
};

class MemberMap : public ItemContainer {
 public:
  virtual DataItemT* GetOrCreate(const char16_t* name, uint32_t length, int32_t type) = 0;
  virtual bool ResetMember(const char16_t* name, uint32_t length) = 0;
  virtual DataDictionary* Owner() = 0;

 protected:
  ~MemberMap() = default;
};

// What items are loaded from. The sub-sources a source answers stay its own.
class ItemSource {
 public:
  virtual int32_t GetType() = 0;
  // Scalars: reads the value into out (bool*, int32_t*, int64_t*, double*, QKString*).
  virtual bool ReadValue(void* out) { return false; }
  // Streams: the length (negative when unknown), and the bytes copied into a stream.
  virtual int64_t GetLength() { return -1; }
  virtual bool ReadStream(io::IoStream* into) { return false; }
  // Arrays.
  virtual int32_t GetElementCount() { return 0; }
  virtual ItemSource* GetElement(int32_t index) { return nullptr; }
  // Dictionaries: names come back in a block of the in-house allocator that the caller frees.
  virtual int32_t GetMemberCount() { return 0; }
  virtual bool GetMemberName(int32_t index, char16_t** name, uint32_t* length) { return false; }
  virtual ItemSource* FindMember(const char16_t* name, uint32_t length) { return nullptr; }
  virtual ItemSource* GetMemberAt(int32_t index) { return nullptr; }

 protected:
  ~ItemSource() = default;
};

// What WriteTo writes into. Children made by NewSink are released by the caller.
class ItemSink {
 public:
  virtual int32_t GetType() = 0;
  virtual void Release() = 0;
  // A new sink of the type code; null on failure.
  virtual ItemSink* NewSink(int32_t type) = 0;
  // Scalars: the value (bool*, int32_t*, int64_t*, double*, QKString*); streams: an IoStream*.
  virtual bool WriteValue(const void* value) { return false; }
  // Arrays.
  virtual void SetElementCount(uint32_t count) {}
  virtual bool SetElement(uint32_t index, ItemSink* child) { return false; }
  virtual uint32_t GetElementCount() { return 0; }
  // Dictionaries.
  virtual void Reserve(uint32_t count) {}
  virtual bool AddMember(ItemSink* child, const char16_t* name, uint32_t length) { return false; }
  virtual uint32_t GetMemberCount() { return 0; }

 protected:
  ~ItemSink() = default;
};

// The calling thread's last status. The slot is made at start-up (SetUpLastStatusSlot) and freed at exit.
uint32_t SetLastStatus(uint32_t status);
uint32_t GetLastStatus();
void SetUpLastStatusSlot();
void TearDownLastStatusSlot();

// The automation peer as seen from the item that keeps it (settings/automation): an item going away
// detaches its peer, which then forgets the item and loses the reference the item held.
class ItemPeer {
 public:
  virtual void DetachItem() = 0;

 protected:
  ~ItemPeer() = default;
};

// Every item and accessor: not reference counted, its own target.
class DataItemBase : public DataItemT {
 public:
  int32_t Release() override { return -1; }
  bool Retain() override { return true; }
  DataItemT* GetTarget() override { return this; }

  // The peer the item keeps (only items whose Retain answers true keep one).
  ItemPeer* Peer() const { return peer_.load(std::memory_order_acquire); }
  // Installs the peer when the item has none yet; false when another was installed first.
  bool InstallPeer(ItemPeer* peer) {
    ItemPeer* expected = nullptr;
    return peer_.compare_exchange_strong(expected, peer, std::memory_order_acq_rel);
  }
  // Detaches the kept peer, if any.
  void DetachPeer() {
    if (ItemPeer* peer = peer_.exchange(nullptr, std::memory_order_acq_rel)) peer->DetachItem();
  }

  static void* operator new(size_t size) noexcept;
  static void* operator new(size_t, void* place) noexcept { return place; }
  static void operator delete(void* block) noexcept;

 protected:
  DataItemBase() = default;
  virtual ~DataItemBase() { DetachPeer(); }
  // Runs the destructor and frees the memory as the flags ask.
  void DestroySelf(uint32_t flags);

 private:
  std::atomic<ItemPeer*> peer_{nullptr};
};

// An item without a value of its own: every value getter and setter answers null.
class DataItemNoValue : public DataItemBase {
 public:
  const char16_t* GetValueName() override { return nullptr; }
  ItemContainer* GetContainer() override { return nullptr; }
  IUnknown* GetObjectValue() override { return nullptr; }
  MemberMap* GetDictionary() override { return nullptr; }
  ElementList* GetArray() override { return nullptr; }
  io::IoStream* GetStream() override { return nullptr; }
  QKString* GetString() override { return nullptr; }
  double* GetDouble(double*) override { return nullptr; }
  int64_t* GetInt64(int64_t*) override { return nullptr; }
  int32_t* GetInt(int32_t*) override { return nullptr; }
  bool* GetBool(bool*) override { return nullptr; }
  const void* SetValueName(TextView) override { return nullptr; }
  const void* SetContainer(const void*) override { return nullptr; }
  bool SetObjectValue(IUnknown*) override { return false; }
  MemberMap* SetDictionary(MemberMap*, bool) override { return nullptr; }
  ElementList* SetArray(ElementList*, bool) override { return nullptr; }
  io::IoStream* SetStream(io::IoStream*, bool) override { return nullptr; }
  const void* SetString(QKString*, bool) override { return nullptr; }
  const double* SetDouble(const double*) override { return nullptr; }
  const int64_t* SetInt64(const int64_t*) override { return nullptr; }
  const int32_t* SetInt(const int32_t*) override { return nullptr; }
  const bool* SetBool(const bool*) override { return nullptr; }
};

// The state shared by the concrete items, and the behaviour most of them share.
class DataItemImpl : public DataItemNoValue {
 public:
  DataItemT* Resolve(int32_t type) override;
  DataItemT* ResolveOrCreate(int32_t type) override { return Resolve(type); }
  SettingsStore* GetRoot() override { return store_; }
  void Destroy(uint32_t flags) override { DestroySelf(flags); }
  uint64_t GetSaveStamp() override { return 0; }
  void SetSaveStamp(uint64_t) override {}
  void SetRoot(SettingsStore* store, bool) override { store_ = store; }
  bool CopyFrom(DataItemT* source, bool move, bool copyFlags) override;
  bool IsType(int32_t type) override { return GetType() == type; }
  bool LoadAll() override { return true; }
  const ItemTemplate* GetTemplate() override;
  bool SetTemplate(TemplateRef* ref) override;
  bool SetTemplateCopy(const ItemTemplate* tmpl) override;
  bool IsDefault() override { return false; }
  bool ResetToDefault() override;
  int32_t GetStorageType() override { return GetType(); }
  bool GetText(QKString* out) override;
  bool SetText(TextView text) override;
  void MarkChildrenTemporary(bool) override {}
  uint32_t GetFlags() override { return flags_; }
  void SetFlags(uint32_t value, uint32_t mask) override { flags_ = value | (flags_ & ~mask); }
  bool IsTransient() override { return false; }
  DataItemT* GetPersistent() override { return this; }

  // The setter of the item's own type (containers: assignment).
  virtual const void* SetTypedValue(void* value, bool move, bool copyFlags) = 0;
  // Sets the value to the template's default; true when the value changed.
  virtual bool ResetValue() = 0;
  virtual void OnTemplateChanged() {}
  // Exchanges value, flags and template with another item of the same type (the peers and the stores
  // stay): an existing item takes over the state of a staged copy without failing.
  virtual void SwapState(DataItemImpl& other);

  // Store change counter + 1, flags assigned and modified.
  void MarkChanged();
  // Whether the other item stands for a missing counterpart that this item may equal.
  bool EqualsMissing(DataItemT* other, uint32_t compareFlags);

 protected:
  explicit DataItemImpl(const ItemTemplate* tmpl);
  ~DataItemImpl() override;

  // The value a getter of type T answers from a source (null out): a pointer, or null.
  const void* OwnValueOf(DataItemT* source);

  uint32_t flags_ = 0;
  uintptr_t template_ = 0;  // null, a plain ItemTemplate*, or a TemplateRef* with bit 0 set
  SettingsStore* store_ = nullptr;
};

// A new item of the type (the template's type when a template is given), loaded from the source when one
// is given and it fits; null for an unusable type or when memory runs out. The item gets SetRoot(store).
DataItemT* CreateItem(SettingsStore* store, DataItemT* parent, const ItemTemplate* tmpl, ItemSource* source,
                      int32_t type);
// The same; a null answer sets outOfMemory when the type was usable (nothing else can fail).
DataItemT* CreateItem(SettingsStore* store, DataItemT* parent, const ItemTemplate* tmpl, ItemSource* source,
                      int32_t type, bool* outOfMemory);
// The item's own class, for code in this library that builds trees.
DataItemImpl* AsImpl(DataItemT* item);

}  // namespace qk::settings
