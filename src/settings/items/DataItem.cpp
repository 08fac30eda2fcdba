/*
 * Implements what settings items share: creation from a template and an optional source, template
 * ownership, value copying, change marking and a per-thread status. CreateItem settles the type,
 * has the factory build a detached item, then attaches the store. The template word of an item is
 * either a borrowed record or, with bit 0 set, an owned TemplateRef, which SetTemplate and the
 * destructor drop. The status functions share one thread slot, which SetUpLastStatusSlot has to
 * allocate before they are used.
 */
#include "settings/items/DataItem.h"

#include <new>
#include <utility>

#include "crypto/StringProtector.h"
#include "qkcrt/QKMemory.h"
#include "qkcrt/ThreadSlots.h"
#include "settings/items/ItemFactory.h"
#include "settings/items/SettingsStore.h"
#include "settings/templates/DetachedItemTemplate.h"

namespace qk::settings {

namespace {

constexpr uintptr_t kOwnedRefBit = 1;
uint32_t g_lastStatusSlot = ThreadSlots::kNoSlot;

// Relies on TemplateRef blocks having an even address, which leaves bit 0 free as the ownership
// mark. 0x1001 yields the pair at 0x1000, while 0x1000 is a borrowed template and yields null.
TemplateRef* OwnedRef(uintptr_t field) {
  return (field & kOwnedRefBit) ? reinterpret_cast<TemplateRef*>(field & ~kOwnedRefBit) : nullptr;
}

}  // namespace

// Takes no reference on data: the caller passes in one it already holds, and keeps it when the
// answer is null.
TemplateRef* TemplateRef::Make(void* data, TemplateSource* source) {
  void* block = qk_malloc(sizeof(TemplateRef));
  if (block == nullptr) return nullptr;
  return new (block) TemplateRef{data, source};
}

void TemplateRef::Drop(TemplateRef* ref) {
  if (ref == nullptr) return;
  if (ref->source != nullptr) {
    // Release goes through the source, so it has to come before Delete.
    if (ref->data != nullptr) ref->source->Release(ref->data);
    ref->source->Delete();
  }
  qk_free(ref);
}

uint32_t SetLastStatus(uint32_t status) {
  const uint32_t previous = static_cast<uint32_t>(GetThreadSlotValue(g_lastStatusSlot));
  SetThreadSlotValue(g_lastStatusSlot, status);
  return previous;
}

uint32_t GetLastStatus() { return static_cast<uint32_t>(GetThreadSlotValue(g_lastStatusSlot)); }

void SetUpLastStatusSlot() {
  // A second call keeps the slot already allocated, so stored statuses survive.
  if (g_lastStatusSlot == ThreadSlots::kNoSlot) g_lastStatusSlot = AllocThreadSlot(nullptr);
}

void TearDownLastStatusSlot() {
  if (g_lastStatusSlot == ThreadSlots::kNoSlot) return;
  FreeThreadSlot(g_lastStatusSlot);
  g_lastStatusSlot = ThreadSlots::kNoSlot;
}

// Being noexcept, a null answer makes the new expression yield null without running the
// constructor, so creators test the pointer instead of catching an exception.
void* DataItemBase::operator new(size_t size) noexcept { return qk_malloc(static_cast<int64_t>(size)); }

void DataItemBase::operator delete(void* block) noexcept { qk_free(block); }

void DataItemBase::DestroySelf(uint32_t flags) {
  this->~DataItemBase();
  // kDestroyKeepMemory wins over kDestroyFree. With neither flag the object is destroyed and its
  // memory stays with the caller.
  if ((flags & kDestroyFree) && !(flags & kDestroyKeepMemory)) qk_free(this);
}

DataItemImpl::DataItemImpl(const ItemTemplate* tmpl) : template_(reinterpret_cast<uintptr_t>(tmpl)) {
  if (tmpl != nullptr && tmpl->IsTemporary()) flags_ |= kFlagTemporary;
}

// A borrowed template has no ownership bit and is left alone.
DataItemImpl::~DataItemImpl() { TemplateRef::Drop(OwnedRef(template_)); }

DataItemT* DataItemImpl::Resolve(int32_t type) { return type == 0 || type == GetType() ? this : nullptr; }

void DataItemImpl::MarkChanged() {
  if (store_ != nullptr) store_->NoteChange();
  flags_ |= kFlagsChanged;
}

bool DataItemImpl::EqualsMissing(DataItemT* other, uint32_t compareFlags) {
  if (other == nullptr || other->GetType() != kTypeNone) return false;
  return ((compareFlags & kCompareMissingIfDefault) && IsDefault()) ||
         ((compareFlags & kCompareMissingIfTemporary) && (flags_ & kFlagTemporary));
}

// The getter is chosen by this item's type, not the source's, so whether a value can cross types
// is up to the source's getter.
const void* DataItemImpl::OwnValueOf(DataItemT* source) {
  switch (GetType()) {
    case kTypeBool: return source->GetBool(nullptr);
    case kTypeInt: return source->GetInt(nullptr);
    case kTypeInt64: return source->GetInt64(nullptr);
    case kTypeDouble: return source->GetDouble(nullptr);
    case kTypeString: return source->GetString();
    case kTypeStream: return source->GetStream();
    // Answers the item rather than its interface pointer, so an object item holding null is not
    // mistaken for a failed read. CopyFrom fetches the interface afterwards.
    case kTypeObject: return source->GetType() == kTypeObject ? source : nullptr;
    case kTypeArray: return source->GetArray();
    case kTypeDictionary: return source->GetDictionary();
    default: return nullptr;
  }
}

bool DataItemImpl::CopyFrom(DataItemT* source, bool move, bool copyFlags) {
  if (source == nullptr) return false;
  const int32_t type = GetType();
  const void* value = OwnValueOf(source);
  const bool sameType = source->GetType() == type;
  if (value == nullptr && !sameType) return false;
  // SetFlags clears only the masked bits and then ORs in the whole value: temporary and modified
  // follow the source, and its other set bits are added.
  if (copyFlags) SetFlags(source->GetFlags(), kFlagTemporary | kFlagModified);
  // A source of the same type without a value is a stream whose storage could not be made.
  if (value == nullptr) return false;
  if (type == kTypeObject) value = static_cast<DataItemT*>(const_cast<void*>(value))->GetObjectValue();
  if (SetTypedValue(const_cast<void*>(value), move, copyFlags) != nullptr) return true;
  // Only numbers check values; the other setters fail when memory or storage runs out.
  return sameType && type >= kTypeBool && type <= kTypeDouble;
}

// The ownership bit travels with the template word, so an owned reference changes hands without
// being dropped or counted again.
void DataItemImpl::SwapState(DataItemImpl& other) {
  std::swap(flags_, other.flags_);
  std::swap(template_, other.template_);
}

const ItemTemplate* DataItemImpl::GetTemplate() {
  if (TemplateRef* ref = OwnedRef(template_)) return ref->Root();
  return reinterpret_cast<const ItemTemplate*>(template_);
}

// Takes ownership of ref only when it answers true. A reference without a root or of another type
// is refused before anything changes, and the caller still has to drop it. Null removes the
// template.
bool DataItemImpl::SetTemplate(TemplateRef* ref) {
  const ItemTemplate* root = ref ? ref->Root() : nullptr;
  if (ref != nullptr && (root == nullptr || root->type != GetType())) return false;
  TemplateRef::Drop(OwnedRef(template_));
  template_ = ref ? reinterpret_cast<uintptr_t>(ref) | kOwnedRefBit : 0;
  OnTemplateChanged();
  if (ref != nullptr) {
    // Passes the current value through the item's own setter again, now with the new template in
    // place.
    CopyFrom(this, true, false);
    if (root->IsTemporary()) flags_ |= kFlagTemporary;
  }
  return true;
}

namespace {

// The source of template references over detached copies: the data is the copy.
class DetachedSource final : public TemplateSource {
 public:
  void AddRef(void* data) override { static_cast<DetachedItemTemplate*>(data)->AddRef(); }
  void Release(void* data) override { static_cast<DetachedItemTemplate*>(data)->Release(); }
  const ItemTemplate* GetRoot(void* data) override { return static_cast<DetachedItemTemplate*>(data)->Root(); }
  // One static object serves all detached references, so the Delete issued by TemplateRef::Drop
  // has nothing to free.
  void Delete() override {}
};

DetachedSource g_detachedSource;

}  // namespace

bool DataItemImpl::SetTemplateCopy(const ItemTemplate* tmpl) {
  if (tmpl == nullptr) return SetTemplate(nullptr);
  if (tmpl->type != GetType()) return false;
  DetachedItemTemplate* copy;
  try {
    copy = DetachedItemTemplate::Create(tmpl);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // This reference belongs to the pair made next, whose Drop releases it. If the pair cannot be
  // made, it is given back by hand.
  copy->AddRef();
  TemplateRef* ref = TemplateRef::Make(copy, &g_detachedSource);
  if (ref == nullptr) {
    copy->Release();
    return false;
  }
  if (SetTemplate(ref)) return true;
  TemplateRef::Drop(ref);
  return false;
}

bool DataItemImpl::ResetToDefault() {
  // A reset-proof item reports success with its value and flags untouched.
  if (flags_ & kFlagResetProof) return true;
  if (!ResetValue()) return false;
  if (store_ != nullptr) store_->NoteChange();
  // Unlike MarkChanged, this clears the assigned flag: the value differs from before but no longer
  // counts as set.
  flags_ = (flags_ & ~kFlagAssigned) | kFlagModified;
  return true;
}

bool DataItemImpl::GetText(QKString* out) {
  if (out == nullptr) return false;
  const QKString* text = GetString();
  if (text == nullptr) return false;
  // An empty text is a success whatever Assign answers.
  return out->Assign(text->Text(), text->Length()) || text->Length() == 0;
}

bool DataItemImpl::SetText(TextView text) {
  QKString copy;
  // A null or empty view skips the copy and stores an empty string.
  if (text.text != nullptr && text.length != 0 && !copy.Assign(text.text, text.length)) return false;
  return SetString(&copy, false) != nullptr;
}

DataItemImpl* AsImpl(DataItemT* item) { return dynamic_cast<DataItemImpl*>(item); }

DataItemT* CreateItem(SettingsStore* store, DataItemT* parent, const ItemTemplate* tmpl, ItemSource* source,
                      int32_t type) {
  bool outOfMemory;
  return CreateItem(store, parent, tmpl, source, type, &outOfMemory);
}

// The template's type overrides the type argument, and kTypeNone without a template takes the
// source's type. A source that does not fit is ignored, not an error: the item is then created
// without being loaded.
DataItemT* CreateItem(SettingsStore* store, DataItemT*, const ItemTemplate* tmpl, ItemSource* source,
                      int32_t type, bool* outOfMemory) {
  *outOfMemory = false;
  if (tmpl != nullptr) type = tmpl->type;
  if (source != nullptr) {
    int32_t sourceType = source->GetType();
    if (sourceType == kTypeDictionary) {
      static const char16_t kObjectMember[] = u"$Object";
      // A dictionary with a "$Object" member (7 characters) stands for an object unless a
      // dictionary was asked for. With kTypeNone it gives an object item; with kTypeInt the types
      // differ and the source is dropped.
      if (source->FindMember(kObjectMember, 7) != nullptr)
        sourceType = (type == kTypeObject || type == kTypeDictionary) ? type : kTypeObject;
    }
    if (type == kTypeNone)
      type = sourceType;
    else if (type != sourceType)
      source = nullptr;
  }
  DataItemImpl* item = NewItemOfType(type, tmpl, source);
  if (item == nullptr) {
    *outOfMemory = (type >= kTypeBool && type <= kTypeObject) || type == kTypeArray || type == kTypeDictionary;
    return nullptr;
  }
  // The store is attached only after loading, so a MarkChanged during construction reaches no
  // store counter.
  item->SetRoot(store, false);
  return item;
}

}  // namespace qk::settings
