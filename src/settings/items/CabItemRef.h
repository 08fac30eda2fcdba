// CabItemRef: the accessor of the item at a path below a container. It finds the item on first use and
// creates it, with the type the operation needs, only when an operation writes; reads of a missing item
// go to the shared null item, so callers never test for null. The path text is not copied and must
// outlive the accessor; the accessor must not outlive the item it resolved (a later deletion of that
// item is not noticed).
#pragma once

#include "settings/items/DataItem.h"

namespace qk::settings {

// The forwarding every accessor shares: reads go to Read or Look (what they find, the shared null item
// when nothing is there), writes to Write with the type the write needs (which may create the item).
class ItemAccessor : public DataItemBase {
 public:
  SettingsStore* GetRoot() override { return nullptr; }
  bool Equals(DataItemT* other, uint32_t flags) override { return Read()->Equals(other, flags); }
  uint64_t GetSaveStamp() override { return Read()->GetSaveStamp(); }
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
  int32_t GetType() override { return Read()->GetType(); }
  bool IsType(int32_t type) override { return Write(type)->GetType() == type; }
  bool WriteTo(ItemSink* sink, bool skipDefaults) override { return Look()->WriteTo(sink, skipDefaults); }
  bool LoadAll() override { return Look()->LoadAll(); }
  const ItemTemplate* GetTemplate() override { return Read()->GetTemplate(); }
  bool SetTemplate(TemplateRef*) override { return false; }
  bool SetTemplateCopy(const ItemTemplate* tmpl) override {
    return Write(tmpl ? tmpl->type : kTypeNone)->SetTemplateCopy(tmpl);
  }
  bool IsDefault() override { return false; }
  bool ResetToDefault() override { return Look()->ResetToDefault(); }
  int32_t GetStorageType() override { return GetType(); }
  bool GetText(QKString* out) override { return Read()->GetText(out); }
  bool SetText(TextView text) override { return Write(kTypeString)->SetText(text); }
  void MarkChildrenTemporary(bool on) override { Look()->MarkChildrenTemporary(on); }
  uint32_t GetFlags() override { return Read()->GetFlags(); }
  void SetFlags(uint32_t value, uint32_t mask) override { Look()->SetFlags(value, mask); }
  bool IsTransient() override { return true; }

 protected:
  // The item found without creating anything; the item found or made with type 0; the item found or made
  // with the type. Each answers the shared null item when there is none.
  virtual DataItemT* Read() = 0;
  virtual DataItemT* Look() = 0;
  virtual DataItemT* Write(int32_t type) = 0;
};

class CabItemRef final : public ItemAccessor {
 public:
  // Parent: the container (or an accessor standing for it); its GetPersistent is kept.
  CabItemRef(DataItemT* parent, const char16_t* path, int64_t length);
  CabItemRef(DataItemT* parent, const char16_t* path);
  ~CabItemRef() override;
  CabItemRef(const CabItemRef&) = delete;
  CabItemRef& operator=(const CabItemRef&) = delete;

  DataItemT* Resolve(int32_t type) override;
  DataItemT* ResolveOrCreate(int32_t type) override;
  DataItemT* GetTarget() override;
  void Destroy(uint32_t flags) override;
  DataItemT* GetPersistent() override;

 private:
  DataItemT* Read() override;
  DataItemT* Look() override;
  DataItemT* Write(int32_t type) override;
  void ReleaseParent();

  DataItemT* parent_;
  const char16_t* path_;
  int64_t length_;
  DataItemT* resolved_ = nullptr;
};

}  // namespace qk::settings
