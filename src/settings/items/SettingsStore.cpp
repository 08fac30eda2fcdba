/*
 * Builds, guards and tears down one settings tree. The two Create functions allocate a store,
 * build its root through RebuildRoot and only then hand out the first reference; the last Release
 * destroys everything. Root and backing document are replaced under the lock, which must be
 * recursive since Reset calls RebuildRoot while holding it. The memory comes from qk_malloc, so
 * the destructor is called explicitly before qk_free.
 */
#include "settings/items/SettingsStore.h"

#include <new>

#include "crypto/StringProtector.h"
#include "qkcrt/QKMemory.h"

namespace qk::settings {

namespace {
// As every lock of the system.
constexpr uint32_t kLockSpinCount = 4000;
}  // namespace

SettingsStore::SettingsStore() = default;

SettingsStore::~SettingsStore() {
  SetProtector(nullptr);
  // The tree goes before the template it was built from, and the lock goes last because Clear
  // still enters it.
  Clear();
  TemplateRef::Drop(template_);
  lock_.Delete();
}

SettingsStore* SettingsStore::Allocate() {
  void* block = qk_malloc(sizeof(SettingsStore));
  if (block == nullptr) return nullptr;
  auto* store = new (block) SettingsStore();
  if (store->lock_.Create(kLockSpinCount) != 0) {
    store->~SettingsStore();
    qk_free(block);
    return nullptr;
  }
  return store;
}

SettingsStore* SettingsStore::CreateEmpty() {
  SettingsStore* store = Allocate();
  if (store == nullptr) return nullptr;
  if (store->RebuildRoot() < 0) {
    // The count is still 0 here, so Release would not free the store; it is taken down by hand.
    store->~SettingsStore();
    qk_free(store);
    return nullptr;
  }
  store->AddRef();
  return store;
}

SettingsStore* SettingsStore::CreateFromTemplate(TemplateRef* ref) {
  if (ref == nullptr) return nullptr;
  SettingsStore* store = Allocate();
  if (store == nullptr) {
    // Until template_ holds the reference nothing else would drop it; after that the destructor
    // does.
    TemplateRef::Drop(ref);
    return nullptr;
  }
  store->template_ = ref;
  store->rootItemSet_ = ref->data != nullptr ? ref->Root() : nullptr;
  if (store->rootItemSet_ == nullptr || store->RebuildRoot() < 0) {
    store->~SettingsStore();  // drops the reference
    qk_free(store);
    return nullptr;
  }
  store->AddRef();
  return store;
}

void SettingsStore::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  this->~SettingsStore();
  qk_free(this);
}

DataItemT* SettingsStore::LockRoot() {
  lock_.Enter();
  AddRef();
  return root_;
}

void SettingsStore::UnlockRoot() {
  // Leaves first: the Release may be the last one and would destroy the lock while it is held.
  lock_.Leave();
  Release();
}

void SettingsStore::ClearLocked() {
  if (root_ != nullptr) {
    DataItemT* root = root_;
    // Set to null before Destroy, so code that reaches the store during the tear-down finds no
    // root.
    root_ = nullptr;
    root->Destroy(kDestroyFree);
  }
  if (backing_ != nullptr) {
    BackingDocument* document = backing_;
    backing_ = nullptr;
    document->Destroy();
  }
}

void SettingsStore::Clear() {
  QKCriticalSectionLock hold(lock_);
  ClearLocked();
}

HRESULT SettingsStore::RebuildRoot() {
  QKCriticalSectionLock hold(lock_);
  // The new root is made whole before the old one goes: a root missing template members is no root.
  DataItemT* root = CreateItem(this, nullptr, rootItemSet_, nullptr, kTypeDictionary);
  if (root != nullptr && !root->LoadAll()) {
    root->Destroy(kDestroyFree);
    root = nullptr;
  }
  if (root == nullptr) return E_FAIL;
  // Also destroys the backing document, so a rebuilt store starts without one.
  ClearLocked();
  root_ = root;
  return S_OK;
}

bool SettingsStore::Reset() {
  QKCriticalSectionLock hold(lock_);
  // RebuildRoot clears the store once the new root stands.
  return RebuildRoot() >= 0;
}

void SettingsStore::SetProtector(crypto::StringProtector* protector) {
  if (protector_ != nullptr && protector_ != protector) {
    protector_->~StringProtector();
    qk_free(protector_);
  }
  protector_ = protector;
}

void SettingsStore::SetRoot(DataItemT* root) {
  QKCriticalSectionLock hold(lock_);
  // Setting the current root again keeps it alive.
  if (root_ != nullptr && root_ != root) root_->Destroy(kDestroyFree);
  root_ = root;
}

void SettingsStore::SetBackingDocument(BackingDocument* document) {
  QKCriticalSectionLock hold(lock_);
  if (backing_ != nullptr && backing_ != document) backing_->Destroy();
  backing_ = document;
}

}  // namespace qk::settings
