// The one shared item of type 0 that reads fall back to where nothing resolves, and the routines that
// take it and the object-class table down at process exit.
#pragma once

#include <atomic>

#include "settings/items/DataItem.h"

namespace qk::settings {

// Not final: test doubles of items start from its empty answers.
class NullDataItem : public DataItemNoValue {
 public:
  DataItemT* Resolve(int32_t type) override { return type == kTypeNone ? this : nullptr; }
  DataItemT* ResolveOrCreate(int32_t type) override { return Resolve(type); }
  SettingsStore* GetRoot() override { return nullptr; }
  void Destroy(uint32_t) override {}
  bool Equals(DataItemT* other, uint32_t) override { return other != nullptr && other->GetType() == kTypeNone; }
  uint64_t GetSaveStamp() override { return 0; }
  void SetSaveStamp(uint64_t) override {}
  void SetRoot(SettingsStore*, bool) override {}
  bool CopyFrom(DataItemT*, bool, bool) override { return false; }
  int32_t GetType() override { return kTypeNone; }
  bool IsType(int32_t type) override { return type == kTypeNone; }
  bool WriteTo(ItemSink*, bool) override { return false; }
  bool LoadAll() override { return true; }
  const ItemTemplate* GetTemplate() override { return nullptr; }
  bool SetTemplate(TemplateRef*) override { return false; }
  bool SetTemplateCopy(const ItemTemplate*) override { return false; }
  bool IsDefault() override { return false; }
  bool ResetToDefault() override { return false; }
  int32_t GetStorageType() override { return kTypeNone; }
  bool GetText(QKString*) override { return false; }
  bool SetText(TextView) override { return false; }
  void MarkChildrenTemporary(bool) override {}
  uint32_t GetFlags() override { return 0; }
  void SetFlags(uint32_t, uint32_t) override {}
  bool IsTransient() override { return false; }
  DataItemT* GetPersistent() override { return this; }
};

// The shared null item (static: it lives for the whole process).
DataItemT* NullItem();

// The slot through which the exit routine releases the null item.
std::atomic<DataItemT*>& NullItemSlot();

// Takes the item out of the slot atomically; destroys it (freeing its memory) when its Release reports
// that no reference remains. A null slot does nothing.
void ReleaseHeldItem(std::atomic<DataItemT*>* slot);
// Releases the interface reference of an item's automation side (null does nothing).
void ReleaseItemInterface(IUnknown* itemInterface);

// The exit routine of the null item: ReleaseHeldItem on its slot, then ReleaseItemInterface.
void TearDownNullItem();

}  // namespace qk::settings
