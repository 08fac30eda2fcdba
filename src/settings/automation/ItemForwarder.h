// An accessor that stands for an item found anew on every use: reads go to what Look answers (the shared
// null item when nothing is there), writes to what Write(type) answers, which may create it. The
// accessors of the automation side (the store's root, a peer's deferred child) build on it.
#pragma once

#include "settings/items/DataItem.h"
#include "settings/items/ItemTypes.h"

namespace qk::settings {

class ItemForwarder : public DataItemBase {
 public:
  DataItemT* Resolve(int32_t type) override;
  DataItemT* ResolveOrCreate(int32_t type) override;
  DataItemT* GetTarget() override;
  SettingsStore* GetRoot() override { return nullptr; }
  void Destroy(uint32_t flags) override { DestroySelf(flags); }
  bool Equals(DataItemT* other, uint32_t flags) override { return Look()->Equals(other, flags); }
  uint64_t GetSaveStamp() override { return Look()->GetSaveStamp(); }
  void SetSaveStamp(uint64_t stamp) override { Look()->SetSaveStamp(stamp); }
  void SetRoot(SettingsStore*, bool) override {}
  const char16_t* GetValueName() override { return Look()->GetValueName(); }
  ItemContainer* GetContainer() override { return Look()->GetContainer(); }
  IUnknown* GetObjectValue() override { return Look()->GetObjectValue(); }
  MemberMap* GetDictionary() override { return Look()->GetDictionary(); }
  ElementList* GetArray() override { return Look()->GetArray(); }
  io::IoStream* GetStream() override { return Look()->GetStream(); }
  QKString* GetString() override { return Look()->GetString(); }
  double* GetDouble(double* out) override { return Look()->GetDouble(out); }
  int64_t* GetInt64(int64_t* out) override { return Look()->GetInt64(out); }
  int32_t* GetInt(int32_t* out) override { return Look()->GetInt(out); }
  bool* GetBool(bool* out) override { return Look()->GetBool(out); }
  const void* SetValueName(TextView text) override { return Write(kTypeString)->SetValueName(text); }
  const void* SetContainer(const void* any) override { return Write(kTypeContainer)->SetContainer(any); }
  bool SetObjectValue(IUnknown* object) override { return Write(kTypeObject)->SetObjectValue(object); }
  MemberMap* SetDictionary(MemberMap* map, bool move) override {
    return Write(kTypeDictionary)->SetDictionary(map, move);
  }
  ElementList* SetArray(ElementList* list, bool move) override { return Write(kTypeArray)->SetArray(list, move); }
  io::IoStream* SetStream(io::IoStream* stream, bool move) override {
    return Write(kTypeStream)->SetStream(stream, move);
  }
  const void* SetString(QKString* text, bool move) override { return Write(kTypeString)->SetString(text, move); }
  const double* SetDouble(const double* v) override { return Write(kTypeDouble)->SetDouble(v); }
  const int64_t* SetInt64(const int64_t* v) override { return Write(kTypeInt64)->SetInt64(v); }
  const int32_t* SetInt(const int32_t* v) override { return Write(kTypeInt)->SetInt(v); }
  const bool* SetBool(const bool* v) override { return Write(kTypeBool)->SetBool(v); }
  bool CopyFrom(DataItemT* source, bool move, bool copyFlags) override {
    return source != nullptr && Write(source->GetType())->CopyFrom(source, move, copyFlags);
  }
  int32_t GetType() override { return Look()->GetType(); }
  bool IsType(int32_t type) override { return Write(type)->GetType() == type; }
  bool WriteTo(ItemSink* sink, bool skipDefaults) override { return Look()->WriteTo(sink, skipDefaults); }
  bool LoadAll() override { return Look()->LoadAll(); }
  const ItemTemplate* GetTemplate() override { return Look()->GetTemplate(); }
  bool SetTemplate(TemplateRef*) override { return false; }
  bool SetTemplateCopy(const ItemTemplate* tmpl) override {
    return Write(tmpl ? tmpl->type : kTypeNone)->SetTemplateCopy(tmpl);
  }
  bool IsDefault() override { return false; }
  bool ResetToDefault() override { return Look()->ResetToDefault(); }
  int32_t GetStorageType() override { return GetType(); }
  bool GetText(QKString* out) override { return Look()->GetText(out); }
  bool SetText(TextView text) override { return Write(kTypeString)->SetText(text); }
  void MarkChildrenTemporary(bool on) override { Look()->MarkChildrenTemporary(on); }
  uint32_t GetFlags() override { return Look()->GetFlags(); }
  void SetFlags(uint32_t value, uint32_t mask) override { Look()->SetFlags(value, mask); }
  bool IsTransient() override { return true; }

 protected:
  // The item stood for, or null when there is none (found anew each time).
  virtual DataItemT* Find() = 0;
  // The item stood for, created with that type when missing and allowed; null when there is none.
  virtual DataItemT* Make(int32_t type) = 0;

  DataItemT* Look();
  DataItemT* Write(int32_t type);
};

}  // namespace qk::settings
