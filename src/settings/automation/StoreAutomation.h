// StoreAutomation: the scriptable face of one settings store. Every query of a store for it makes a new
// wrapper, which holds one store reference. A query of the wrapper for the item interface answers with
// the peer of the store's root. Whole-store loads and saves hold the store lock throughout.
#pragma once

#include <atomic>
#include <cstdint>

#include "com/TypeInfoHolder.h"
#include "qkcrt/QKCriticalSection.h"
#include "settings/automation/AutomationInterfaces.h"
#include "settings/automation/ItemForwarder.h"
#include "settings/items/SettingsStore.h"

namespace qk::settings {

// The store's root dictionary as an item, with the store lock held (and a store reference) for the
// accessor's life; destroyed on the thread that made it.
class StoreRootRef final : public ItemForwarder {
 public:
  explicit StoreRootRef(SettingsStore* store) : store_(store) { store_->LockRoot(); }
  ~StoreRootRef() override { store_->UnlockRoot(); }
  StoreRootRef(const StoreRootRef&) = delete;
  StoreRootRef& operator=(const StoreRootRef&) = delete;

  // A heap accessor on the same store (the lock taken once more); null when memory runs out.
  DataItemT* GetPersistent() override { return new StoreRootRef(store_); }

  DataItemT* Root() const { return store_->Root(); }

 protected:
  DataItemT* Find() override { return store_->Root(); }
  DataItemT* Make(int32_t) override { return store_->Root(); }

 private:
  SettingsStore* store_;
};

// The store wrapper's second face, for native callers that keep the store locked across several calls.
// A hold is re-entrant on its thread; other threads wait for the store until the holder's last Unlock.
// The hold keeps the wrapper (and its store) alive; it must end on the thread that took it.
class IStoreLock {
 public:
  // S_OK; E_FAIL when the wrapper has no store.
  virtual HRESULT Lock() = 0;
  // S_OK; E_FAIL when the calling thread holds no lock.
  virtual HRESULT Unlock() = 0;

 protected:
  ~IStoreLock() = default;
};

class StoreAutomation final : public com::QKDualComObject<StoreAutomation, IStoreAutomation>, public IStoreLock {
 public:
  // Answers only to objects of this class (the private identity query).
  static constexpr GUID kOwnClassId = GuidLiteral("ED2119DE-0F57-49AC-8B0C-8B43EB8F5C91");

  // A new wrapper with one reference (and one store reference); null when it cannot be made (memory, or
  // the object's lock).
  static IStoreAutomation* Create(SettingsStore* store);

  explicit StoreAutomation(SettingsStore* store);
  ~StoreAutomation();

  // The object behind either face.
  virtual StoreAutomation* Self() { return this; }

  // Lets go of the store (dropping the wrapper's reference); every method answers E_FAIL afterwards.
  void Detach();
  // The store, with a reference for the caller; null once detached.
  SettingsStore* AddRefStore();

  STDMETHODIMP get_RootItem(IItemAutomation** root) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP LoadFromFile(IUnknown* stream, VARIANT_BOOL copyAll) override;
  STDMETHODIMP SaveToFile(IUnknown* stream) override;
  STDMETHODIMP LoadFromRegistry(BSTR path, LONGLONG rootKey) override;
  STDMETHODIMP SaveToRegistry(BSTR path, LONGLONG rootKey) override;
  STDMETHODIMP get_ChangeCount(LONG* count) override;
  STDMETHODIMP Reserved1() override { return E_NOTIMPL; }
  STDMETHODIMP Reserved2() override { return E_NOTIMPL; }
  STDMETHODIMP LoadFromJson(BSTR text) override;
  STDMETHODIMP SaveToJson(LONG flags, BSTR* text) override;
  STDMETHODIMP SaveToRegistryEx(BSTR path, LONGLONG rootKey, LONG flags) override;

  HRESULT Lock() override;
  HRESULT Unlock() override;

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  static HRESULT QueryRootItem(void* object, REFIID iid, void** ppv, uintptr_t);

  std::atomic<SettingsStore*> store_;
  // The object's own lock; it guards the hold's fields below.
  QKCriticalSection section_;
  uint32_t holds_ = 0;
  uint32_t owner_ = 0;                // the holding thread; 0 when nobody holds
  SettingsStore* locked_ = nullptr;   // the store locked by the hold (detaching does not end a hold)
};

}  // namespace qk::settings
