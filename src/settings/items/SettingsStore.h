// The root object of one settings tree: the root dictionary, the template the tree was built from, an
// optional backing document, the change counter and the one recursive lock that guards every item of the
// tree. Items take no lock of their own: every read or change of an item runs between LockRoot and
// UnlockRoot on one thread (Clear, RebuildRoot and Reset take the lock themselves).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ComStatus.h"
#include "qkcrt/QKCriticalSection.h"
#include "settings/items/DataItem.h"

namespace qk::crypto {
class StringProtector;
}

namespace qk::settings {

// A document kept open behind the store; destroyed with it or when the store is cleared.
class BackingDocument {
 public:
  virtual void Destroy() = 0;

 protected:
  ~BackingDocument() = default;
};

class SettingsStore {
 public:
  // A store without template whose root is an empty template-less Dictionary, with one reference; null
  // when memory runs out.
  static SettingsStore* CreateEmpty();
  // A store over the template (taken over: released on every failure) whose root is built from the
  // source's root item set, with one reference; null for a reference without data or item set, or when
  // the root cannot be built.
  static SettingsStore* CreateFromTemplate(TemplateRef* ref);

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // A reference for a holder that knows only that the store's memory is still there (a peer whose item
  // has not gone): false once the last reference has gone and the store is on its way out.
  bool TryAddRef() {
    int32_t refs = refs_.load(std::memory_order_relaxed);
    while (refs > 0)
      if (refs_.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) return true;
    return false;
  }
  // Destroys the store (and its whole tree) at 0.
  void Release();

  // Takes the lock and a reference; answers the root (null when a rebuild failed).
  DataItemT* LockRoot();
  // Leaves the lock and drops the reference taken by LockRoot.
  void UnlockRoot();

  // Under the lock: destroys the root and the backing document.
  void Clear();
  // Under the lock: a new root from the root item set, then Clear and the new root in its place. S_OK,
  // or E_FAIL with the store as it was.
  HRESULT RebuildRoot();
  // Clear and RebuildRoot; true when the new root exists (else the store is as it was).
  bool Reset();

  // Counts one change (items call it, under the lock). Never reset.
  void NoteChange() { ++changes_; }
  int32_t ChangeCount() const { return changes_; }

  const ItemTemplate* RootItemSet() const { return rootItemSet_; }
  crypto::StringProtector* Protector() const { return protector_; }
  // Takes ownership of the protector, made on the in-house allocator (qk_malloc and placement new); null
  // removes it.
  void SetProtector(crypto::StringProtector* protector);

  // For the loaders that replace the root or keep a document, under the lock.
  DataItemT* Root() const { return root_; }
  void SetRoot(DataItemT* root);
  void SetBackingDocument(BackingDocument* document);

 private:
  SettingsStore();
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;
  static SettingsStore* Allocate();
  void ClearLocked();

  std::atomic<int32_t> refs_{0};
  QKCriticalSection lock_;
  DataItemT* root_ = nullptr;
  const ItemTemplate* rootItemSet_ = nullptr;
  TemplateRef* template_ = nullptr;
  BackingDocument* backing_ = nullptr;
  crypto::StringProtector* protector_ = nullptr;
  int32_t changes_ = 0;
};

}  // namespace qk::settings
