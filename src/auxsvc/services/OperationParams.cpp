/*
 * Reads and writes the "Input" and "Output" entries in the settings store behind a parameter
 * source. The OperationParam functions go through WithRoot, which finds the store, locks its root
 * and passes it to the matching ParamEntry function; those take no lock themselves. The type of
 * the entry, an array of objects or a single object, decides how it is read or written.
 */
#include "auxsvc/services/OperationParams.h"

#include "auxsvc/services/SettingsAutomation.h"
#include "com/QKComModule.h"
#include "settings/items/CabItemRef.h"
#include "settings/items/SettingsStore.h"

namespace qk::auxsvc {

using settings::CabItemRef;
using settings::DataItemT;

namespace {

const char16_t* EntryName(bool input) { return input ? u"Input" : u"Output"; }

// The store of a parameter source, with a reference; null when the source has none.
HRESULT StoreOfSource(IUnknown* source, settings::SettingsStore** store) {
  *store = nullptr;
  if (!source) return E_INVALIDARG;
  IParameterSource* params = nullptr;
  if (FAILED(source->QueryInterface(IID_IParameterSource, reinterpret_cast<void**>(&params))) || !params)
    return E_INVALIDARG;
  IDispatch* automation = nullptr;
  HRESULT hr = params->GetParameters(&automation);
  params->Release();
  // S_FALSE with a null store still counts as success, so WithRoot calls op with a null root and
  // each ParamEntry function picks its own error for that case.
  if (FAILED(hr) || !automation) return S_FALSE;
  hr = StoreOfAutomation(automation, store);
  automation->Release();
  return FAILED(hr) ? hr : S_OK;
}

// Runs op over the locked root of the source's store (null when there is none).
template <class Op>
HRESULT WithRoot(IUnknown* source, Op op) {
  settings::SettingsStore* store = nullptr;
  HRESULT hr = StoreOfSource(source, &store);
  if (FAILED(hr)) return hr;
  if (!store) return op(nullptr);
  hr = op(store->LockRoot());
  // Unlock comes before Release, since dropping the reference could end the store's life.
  store->UnlockRoot();
  store->Release();
  return hr;
}

}  // namespace

// For an array entry, set appends and its absence empties the array first. Null objects are
// skipped: {A, null, B} adds two elements, {null} alone gives S_FALSE, and a count of 0 gives
// S_OK.
HRESULT SetParamEntry(DataItemT* root, IUnknown* const* objects, LONG count, bool input, bool set) {
  if (!root) return E_INVALIDARG;
  CabItemRef entry(root, EntryName(input));
  if (!objects) count = 0;
  switch (entry.GetType()) {
    case settings::kTypeArray: {
      if (!set) entry.ResetToDefault();
      // Fetched after the reset, so new elements go into the list the entry holds from then on.
      settings::ElementList* elements = entry.GetArray();
      if (!elements) return E_INVALIDARG;
      bool added = false;
      for (LONG i = 0; i < count; ++i) {
        if (!objects[i]) continue;
        DataItemT* element = elements->InsertNew(0xFFFFFFFFu, settings::kTypeObject);
        if (!element || !element->SetObjectValue(objects[i])) return E_OUTOFMEMORY;
        added = true;
      }
      return added || count <= 0 ? S_OK : S_FALSE;
    }
    case settings::kTypeObject:
      // A single-object entry ignores set and takes only the first object; a count of 0 stores
      // null, which clears it.
      entry.SetObjectValue(count > 0 ? objects[0] : nullptr);
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

HRESULT GetParamEntryItem(DataItemT* root, LONG index, IUnknown** out, bool input) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!root) return E_FAIL;
  CabItemRef entry(root, EntryName(input));
  IUnknown* object = nullptr;
  switch (entry.GetType()) {
    case settings::kTypeArray: {
      settings::ElementList* elements = entry.GetArray();
      const uint32_t n = elements ? elements->GetCount() : 0;
      // Tested before the index, so an empty array answers kParamNotFound for every index, while a
      // bad index into a filled one gives E_FAIL.
      if (n < 1) return kParamNotFound;
      if (index < 0 || static_cast<uint32_t>(index) >= n) return E_FAIL;
      DataItemT* element = elements->GetAt(static_cast<uint32_t>(index));
      if (!element) return E_FAIL;
      object = element->GetObjectValue();
      break;
    }
    case settings::kTypeObject:
      if (index != 0) return E_INVALIDARG;
      object = entry.GetObjectValue();
      break;
    default:
      return E_FAIL;
  }
  if (!object) return kParamNotFound;
  // When called through WithRoot, the caller's reference is taken while the store is still locked,
  // before the entry can change.
  object->AddRef();
  *out = object;
  return S_OK;
}

HRESULT GetParamEntryCount(DataItemT* root, LONG* count, bool input) {
  if (!count) return E_POINTER;
  *count = 0;
  if (!root) return kParamNotFound;
  CabItemRef entry(root, EntryName(input));
  switch (entry.GetType()) {
    case settings::kTypeArray: {
      settings::ElementList* elements = entry.GetArray();
      *count = elements ? static_cast<LONG>(elements->GetCount()) : 0;
      break;
    }
    case settings::kTypeObject:
      *count = entry.GetObjectValue() ? 1 : 0;
      break;
    default:
      return kParamNotFound;
  }
  // An array counts elements even if they hold null, while a single-object entry holding null
  // counts as 0.
  return *count > 0 ? S_OK : S_FALSE;
}

HRESULT SetOperationParam(IUnknown* source, IUnknown* const* objects, LONG count, bool input, bool set) {
  return WithRoot(source, [&](DataItemT* root) { return SetParamEntry(root, objects, count, input, set); });
}

HRESULT GetOperationParamItem(IUnknown* source, LONG index, IUnknown** out, bool input) {
  // Cleared here as well, because WithRoot can fail before op runs and the caller must still find
  // null.
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  return WithRoot(source, [&](DataItemT* root) { return GetParamEntryItem(root, index, out, input); });
}

HRESULT GetOperationParamCount(IUnknown* source, LONG* count, bool input) {
  if (!count) return E_POINTER;
  *count = 0;
  return WithRoot(source, [&](DataItemT* root) { return GetParamEntryCount(root, count, input); });
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& ParameterSourceTypeInfo() {
  static com::TypeInfoHolder holder(&IID_IParameterSource, &com::QKComModule::Instance().LibraryId(), 0xFFFF,
                                    0xFFFF);
  return holder;
}
#endif

}  // namespace qk::auxsvc
