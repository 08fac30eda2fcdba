/*
 * Resolves a path below a container on demand and supplies the shared null item that stands in for
 * whatever is missing. Read goes through Resolve, which creates nothing; Look and Write go through
 * ResolveOrCreate, which makes the item only for a type other than kTypeNone. Once either finds an
 * item, it is kept in resolved_ and the parent is let go, so the path is not searched again. The
 * last part manages the null item's global slot and its teardown.
 */
#include "settings/items/CabItemRef.h"

#include "platform/ComBase.h"

#include "settings/items/Containers.h"
#include "settings/items/NullDataItem.h"

namespace qk::settings {

namespace {

int64_t PathLength(const char16_t* text) {
  return text ? static_cast<int64_t>(std::char_traits<char16_t>::length(text)) : 0;
}

WideTextBuffer PathBuffer(const char16_t* path, int64_t length) {
  // Longer paths than the buffer can describe are no paths of a settings tree.
  if (length < 0 || length > 0x7FFFFFFF) return WideTextBuffer{nullptr, 0};
  return WideTextBuffer{path, static_cast<uint32_t>(length)};
}

}  // namespace

CabItemRef::CabItemRef(DataItemT* parent, const char16_t* path, int64_t length)
    : parent_(parent ? parent->GetPersistent() : nullptr), path_(path), length_(length) {}

CabItemRef::CabItemRef(DataItemT* parent, const char16_t* path) : CabItemRef(parent, path, PathLength(path)) {}

CabItemRef::~CabItemRef() { ReleaseParent(); }

void CabItemRef::ReleaseParent() {
  // Only a transient parent, such as the persistent copy of another accessor, belongs to this
  // object and is freed; a real container is left to its owner.
  if (parent_ != nullptr && parent_->IsTransient()) parent_->Destroy(kDestroyFree);
  parent_ = nullptr;
}

void CabItemRef::Destroy(uint32_t flags) {
  ReleaseParent();
  resolved_ = nullptr;
  DestroySelf(flags);
}

DataItemT* CabItemRef::Resolve(int32_t) {
  if (resolved_ != nullptr || parent_ == nullptr) return resolved_;
  DataItemT* found = FindPath(parent_, PathBuffer(path_, length_));
  // An item of kTypeNone counts as missing here and is not kept, so a later call searches again;
  // ResolveOrCreate keeps whatever it finds.
  if (found == nullptr || found->GetType() == kTypeNone) return nullptr;
  resolved_ = found;
  ReleaseParent();
  return resolved_;
}

DataItemT* CabItemRef::ResolveOrCreate(int32_t type) {
  if (resolved_ != nullptr || parent_ == nullptr) return resolved_;
  DataItemT* found = FindPath(parent_, PathBuffer(path_, length_));
  if (found == nullptr) {
    if (type == kTypeNone) return nullptr;
    // On a parent that is itself an accessor, IsType writes: a missing parent is created as a
    // dictionary by the first test. An existing array fails that test and passes the second.
    if (!parent_->IsType(kTypeDictionary) && !parent_->IsType(kTypeArray)) return nullptr;
    found = ResolvePath(parent_, PathBuffer(path_, length_), type, true);
    if (found == nullptr) return nullptr;
  }
  resolved_ = found;
  ReleaseParent();
  return resolved_;
}

DataItemT* CabItemRef::Read() {
  DataItemT* item = Resolve(kTypeNone);
  return item ? item : NullItem();
}

DataItemT* CabItemRef::Look() {
  DataItemT* item = ResolveOrCreate(kTypeNone);
  return item ? item : NullItem();
}

DataItemT* CabItemRef::Write(int32_t type) {
  DataItemT* item = ResolveOrCreate(type);
  return item ? item : NullItem();
}

DataItemT* CabItemRef::GetTarget() {
  DataItemT* item = ResolveOrCreate(kTypeNone);
  return item ? item->GetTarget() : this;
}

DataItemT* CabItemRef::GetPersistent() {
  void* block = qk_malloc(sizeof(CabItemRef));
  if (block == nullptr) return nullptr;
  auto* copy = new (block) CabItemRef(nullptr, path_, length_);
  copy->parent_ = parent_ ? parent_->GetPersistent() : nullptr;
  copy->resolved_ = resolved_;
  return copy;
}

// ---- the null item ----

namespace {
NullDataItem g_nullItem;
std::atomic<DataItemT*> g_nullItemSlot{&g_nullItem};
}  // namespace

DataItemT* NullItem() { return &g_nullItem; }

std::atomic<DataItemT*>& NullItemSlot() { return g_nullItemSlot; }

void ReleaseHeldItem(std::atomic<DataItemT*>* slot) {
  if (slot == nullptr) return;
  // The exchange hands the pointer to one caller only, so two concurrent calls cannot both drop
  // the slot's reference.
  DataItemT* item = slot->exchange(nullptr, std::memory_order_acq_rel);
  if (item != nullptr && item->Release() == 0) item->Destroy(kDestroyFree);
}

void ReleaseItemInterface(IUnknown* itemInterface) {
  if (itemInterface != nullptr) itemInterface->Release();
}

void TearDownNullItem() {
  // The slot is emptied so nothing reaches the item later; a peer it acquired is let go now, while the
  // COM side still exists.
  ReleaseHeldItem(&g_nullItemSlot);
  g_nullItem.DetachPeer();
}

}  // namespace qk::settings
