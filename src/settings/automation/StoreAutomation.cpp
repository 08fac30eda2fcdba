#include "settings/automation/StoreAutomation.h"

#include <new>
#include <string_view>

#include "com/QKComModule.h"
#include "settings/automation/ItemAutomation.h"
#include "settings/json/JsonForm.h"
#include "settings/json/JsonText.h"

namespace qk::settings {

IStoreAutomation* StoreAutomation::Create(SettingsStore* store) {
  if (store == nullptr) return nullptr;
  return com::QKCreate<StoreAutomation>(store);
}

StoreAutomation::StoreAutomation(SettingsStore* store) : store_(store) { store->AddRef(); }

StoreAutomation::~StoreAutomation() { Detach(); }

void StoreAutomation::Detach() {
  if (SettingsStore* store = store_.exchange(nullptr, std::memory_order_acq_rel)) store->Release();
}

const com::QKInterfaceMapEntry* StoreAutomation::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(StoreAutomation, IStoreAutomation, IID_IStoreAutomation),
      QK_INTERFACE_ENTRY(StoreAutomation, IStoreAutomation, IID_IDispatch),
      QK_INTERFACE_DELEGATE(IID_IItemAutomation, 0, &StoreAutomation::QueryRootItem),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& StoreAutomation::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IStoreAutomation, &com::QKComModule::Instance().LibraryId(), 0xFFFF,
                                    0xFFFF);
  return holder;
}
#endif

HRESULT StoreAutomation::QueryRootItem(void* object, REFIID iid, void** ppv, uintptr_t) {
  *ppv = nullptr;
  IItemAutomation* root = nullptr;
  HRESULT hr = static_cast<StoreAutomation*>(object)->get_RootItem(&root);
  if (FAILED(hr)) return E_FAIL;
  hr = root->QueryInterface(iid, ppv);
  root->Release();
  return hr;
}

STDMETHODIMP StoreAutomation::get_RootItem(IItemAutomation** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  StoreRootRef root(store);
  if (root.Root() == nullptr) return E_FAIL;
  return SUCCEEDED(GetItemPeer(root.Root()->GetTarget(), out)) ? S_OK : E_FAIL;
}

STDMETHODIMP StoreAutomation::Reset() {
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  return store->Reset() ? S_OK : E_FAIL;
}

// ---- the settings file: waits for the PDF-structured file's load and save ----

STDMETHODIMP StoreAutomation::LoadFromFile(IUnknown* stream, VARIANT_BOOL) {
  if (store_.load(std::memory_order_acquire) == nullptr || stream == nullptr) return E_FAIL;
  return E_NOTIMPL;
}

STDMETHODIMP StoreAutomation::SaveToFile(IUnknown* stream) {
  if (store_.load(std::memory_order_acquire) == nullptr || stream == nullptr) return E_FAIL;
  return E_NOTIMPL;
}

// ---- registry ----

STDMETHODIMP StoreAutomation::LoadFromRegistry(BSTR path, LONGLONG rootKey) {
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  StoreRootRef root(store);
  if (root.Root() == nullptr) return E_FAIL;
  return LoadItemFromRegistry(root.Root(), path ? AsU16(path) : nullptr, reinterpret_cast<void*>(rootKey));
}

STDMETHODIMP StoreAutomation::SaveToRegistry(BSTR path, LONGLONG rootKey) { return SaveToRegistryEx(path, rootKey, 0); }

STDMETHODIMP StoreAutomation::SaveToRegistryEx(BSTR path, LONGLONG rootKey, LONG flags) {
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  StoreRootRef root(store);
  if (root.Root() == nullptr) return E_FAIL;
  return SaveItemToRegistry(root.Root(), path ? AsU16(path) : nullptr, reinterpret_cast<void*>(rootKey),
                            static_cast<uint32_t>(flags) & 3);
}

STDMETHODIMP StoreAutomation::get_ChangeCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  *count = store->ChangeCount();
  return S_OK;
}

// ---- JSON ----

STDMETHODIMP StoreAutomation::LoadFromJson(BSTR text) {
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  if (text == nullptr) return E_INVALIDARG;
  try {
    json::JsonValue value = json::JsonParse(std::u16string_view(AsU16(text)));
    StoreRootRef root(store);
    return root.Root() != nullptr && JsonToRootItem(root.Root(), value) ? S_OK : E_FAIL;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_INVALIDARG;
  }
}

STDMETHODIMP StoreAutomation::SaveToJson(LONG flags, BSTR* text) {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  SettingsStore* store = store_.load(std::memory_order_acquire);
  if (store == nullptr) return E_FAIL;
  try {
    json::JsonValue value = json::JsonValue::Make(json::JsonType::kObject);
    bool written;
    {
      StoreRootRef root(store);
      written = root.Root() != nullptr &&
                ItemToJsonWithOptions(root.Root(), value,
                                      {{kJsonTyped, true},
                                       {kJsonNamedValues, (flags & 2) != 0},
                                       {kJsonSkipDefaults, (flags & 1) != 0}});
    }
    json::JsonString out;
    if (written && (value.Type() == json::JsonType::kObject || value.Type() == json::JsonType::kArray))
      json::JsonWrite(value, true, out);
    if (out.empty()) return S_OK;
    *text = AllocBstr(out.data(), static_cast<uint32_t>(out.size()));
    return *text != nullptr ? S_OK : E_OUTOFMEMORY;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace qk::settings
