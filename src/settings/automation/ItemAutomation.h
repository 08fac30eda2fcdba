// ItemAutomation: the scriptable peer of one item. An item that keeps its peer holds one reference to it
// and detaches it when the item goes; the peer then answers E_FAIL. A deferred child (a member that does
// not exist yet) is an accessor owned by its peer, which finds the child anew on every call, so that a
// member created, removed or replaced behind its back is never read through a stale pointer.
//
// The methods hold the item's store lock while they touch the item (items take no lock of their own).
// Another thread may remove the item at any time, under that lock: a peer never reads its item before it
// holds the lock, and reaches the store (fixed for the item's life) through a reference taken while the
// item was known to be there, so neither the item nor its store is used after it has gone.
#pragma once

#include <atomic>
#include <cstdint>

#include "com/TypeInfoHolder.h"
#include "settings/automation/AutomationInterfaces.h"
#include "settings/items/DataItem.h"

namespace qk::settings {

class ItemAutomation final : public com::QKDualComObject<ItemAutomation, IItemAutomation>, public ItemPeer {
 public:
  // Answers only to objects of this class (the private identity query).
  static constexpr GUID kOwnClassId = GuidLiteral("DA1A94CF-9237-47BD-B18B-BA013553C4CF");

  // Bound to item (called with the item's store locked); owning: the item is an accessor the peer
  // destroys with itself.
  ItemAutomation(DataItemT* item, bool owning);
  ~ItemAutomation();

  // The item; read it only with the store reached by ReachStore locked (it may go at any time otherwise).
  DataItemT* Item() const { return item_.load(std::memory_order_acquire); }
  // A reference to the store whose lock guards the item, for the caller to lock and release: false when
  // the item has gone (for a deferred child: its parent); true with null when the item is in no store.
  bool ReachStore(SettingsStore** store);

  // ItemPeer: the item goes away.
  void DetachItem() override;

  STDMETHODIMP get_ItemType(LONG* type) override;
  STDMETHODIMP EnsureType(LONG type) override;
  STDMETHODIMP get_Exists(VARIANT_BOOL* exists) override;
  STDMETHODIMP get_Bool(VARIANT_BOOL* value) override;
  STDMETHODIMP put_Bool(VARIANT_BOOL value) override;
  STDMETHODIMP get_Int(LONG* value) override;
  STDMETHODIMP put_Int(LONG value) override;
  STDMETHODIMP get_Int64(LONGLONG* value) override;
  STDMETHODIMP put_Int64(LONGLONG value) override;
  STDMETHODIMP get_Double(double* value) override;
  STDMETHODIMP put_Double(double value) override;
  STDMETHODIMP get_String(BSTR* value) override;
  STDMETHODIMP put_String(BSTR value) override;
  STDMETHODIMP get_Stream(IUnknown** stream) override;
  STDMETHODIMP put_Stream(IUnknown* stream) override;
  STDMETHODIMP get_Object(IUnknown** object) override;
  STDMETHODIMP put_Object(IUnknown* object) override;
  STDMETHODIMP get_Value(VARIANT* value) override;
  STDMETHODIMP put_Value(VARIANT value) override { return SetValue(value); }
  STDMETHODIMP GetBoolAt(BSTR path, VARIANT_BOOL fallback, VARIANT_BOOL* value) override;
  STDMETHODIMP GetIntAt(BSTR path, LONG fallback, LONG* value) override;
  STDMETHODIMP GetInt64At(BSTR path, LONGLONG fallback, LONGLONG* value) override;
  STDMETHODIMP GetDoubleAt(BSTR path, double fallback, double* value) override;
  STDMETHODIMP GetStringAt(BSTR path, BSTR fallback, BSTR* value) override;
  STDMETHODIMP GetStreamAt(BSTR path, IUnknown* fallback, IUnknown** value) override;
  STDMETHODIMP GetObjectAt(BSTR path, IUnknown* fallback, IUnknown** value) override;
  STDMETHODIMP SetBoolAt(BSTR path, VARIANT_BOOL value) override;
  STDMETHODIMP SetIntAt(BSTR path, LONG value) override;
  STDMETHODIMP SetInt64At(BSTR path, LONGLONG value) override;
  STDMETHODIMP SetDoubleAt(BSTR path, double value) override;
  STDMETHODIMP SetStringAt(BSTR path, BSTR value) override;
  STDMETHODIMP SetStreamAt(BSTR path, IUnknown* value) override;
  STDMETHODIMP SetObjectAt(BSTR path, IUnknown* value) override;
  STDMETHODIMP Reserved() override { return E_NOTIMPL; }
  STDMETHODIMP get_Member(VARIANT key, IItemAutomation** item) override;
  STDMETHODIMP get_Count(LONG* count) override;
  STDMETHODIMP Remove(VARIANT key) override;
  STDMETHODIMP ResetToDefault() override;
  STDMETHODIMP Add(VARIANT key, LONG type, IItemAutomation** item) override;
  STDMETHODIMP Append(LONG type, IItemAutomation** item) override;
  STDMETHODIMP CopyFrom(IItemAutomation* source) override;
  STDMETHODIMP MoveElements(LONG from, LONG to, LONG count) override;
  STDMETHODIMP RemoveElements(LONG start, LONG count) override;
  STDMETHODIMP get_LastStatus(LONG* status) override;
  STDMETHODIMP get_Temporary(LONG* temporary) override;
  STDMETHODIMP put_Temporary(LONG temporary) override;
  STDMETHODIMP CopyTemplateFrom(IItemAutomation* source) override;
  STDMETHODIMP ApplyTemplateText(LPCOLESTR text, LONG byteSize, BSTR itemSetId) override;
  STDMETHODIMP get_KeyAt(LONG index, BSTR* name) override;
  STDMETHODIMP AddValue(VARIANT key, VARIANT value, LONG type, LONG unused, IItemAutomation** item) override;
  STDMETHODIMP ItemOfType(VARIANT key, LONG type, IItemAutomation** item) override;
  STDMETHODIMP get_TextPointer(LONGLONG* address) override;
  STDMETHODIMP Lookup(BSTR path, LONG type, VARIANT_BOOL* found) override;
  STDMETHODIMP Equals(IItemAutomation* other, LONG flags, VARIANT_BOOL* equal) override;
  STDMETHODIMP ApplyTemplate(IUnknown* source, BSTR itemSetId) override;
  STDMETHODIMP LoadFromRegistry(BSTR path, LONGLONG rootKey) override;
  STDMETHODIMP SaveToRegistry(BSTR path, LONGLONG rootKey) override;
  STDMETHODIMP SaveToRegistryEx(BSTR path, LONGLONG rootKey, LONG flags) override;
  STDMETHODIMP get_IsDefault(VARIANT_BOOL* isDefault) override;
  STDMETHODIMP get_HasTemplate(VARIANT_BOOL* hasTemplate) override;
  STDMETHODIMP GetValue(VARIANT* value) override;
  STDMETHODIMP SetValue(VARIANT value) override;

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  template <class Body>
  HRESULT WithItem(Body body);
  // body(item, other) with the stores of both items locked (in one order everywhere); noOther when
  // peer is no item of ours.
  template <class Body>
  HRESULT WithItemAndOther(IUnknown* peer, HRESULT noOther, Body body);
  HRESULT Resolve(VARIANT key, IItemAutomation** out);

  std::atomic<DataItemT*> item_;
  const bool owning_;
  // The store of a kept item (null for an owned accessor, which reaches its store through its parent).
  SettingsStore* const store_;
  // Taken around reading the item and referencing its store, and around the item's detaching, which the
  // item's store does before it can go.
  std::atomic<bool> reaching_{false};
};

// The item behind a peer of this system with the lock that guards its life held, for the holder's scope:
// Item() is null for null, a foreign object or a peer whose item has gone. The peer is kept too.
class HeldPeerItem {
 public:
  explicit HeldPeerItem(IUnknown* peer);
  ~HeldPeerItem();
  HeldPeerItem(const HeldPeerItem&) = delete;
  HeldPeerItem& operator=(const HeldPeerItem&) = delete;

  DataItemT* Item() const { return item_; }
  ItemAutomation* Peer() const { return peer_.get(); }

 private:
  com::QKOwnRef<ItemAutomation> peer_;
  SettingsStore* store_ = nullptr;  // locked, with a reference
  DataItemT* item_ = nullptr;
};

// The peer of an item (made and kept by the item on first use), with a reference; E_FAIL when none can
// be had.
HRESULT GetItemPeer(DataItemT* item, IItemAutomation** out);

// Splits "ROOT\sub-key" (root names HKEY_CLASSES_ROOT, HKCR, HKEY_CURRENT_USER, HKCU, HKEY_LOCAL_MACHINE,
// HKLM in any case) into a root key and a sub-key (null when empty). A text without backslash is all
// sub-key, with no root. E_INVALIDARG for a null path or another root name.
HRESULT SplitRegistryPath(const char16_t* path, void** root, const char16_t** subKey);
// Registry load and saves of an item (the caller holds the store lock) with a path and a root key as the
// automation methods take them; flags: bit 0 incremental, bit 1 trust stamps.
HRESULT LoadItemFromRegistry(DataItemT* item, const char16_t* path, void* rootKey);
HRESULT SaveItemToRegistry(DataItemT* item, const char16_t* path, void* rootKey, uint32_t flags);

}  // namespace qk::settings
