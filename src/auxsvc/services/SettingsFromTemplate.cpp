/*
 * Builds template libraries from text or a stream, and settings stores from a library's item sets.
 * The one-step functions load a temporary library, select its root item set, build the store over
 * that selection and then drop their own library reference whether or not the store was made.
 * Outputs are nulled before any check, so a failing call hands nothing back.
 */
#include "auxsvc/services/SettingsFromTemplate.h"

#include "settings/items/SettingsStore.h"
#include "settings/templates/TemplateLibrary.h"

namespace qk::auxsvc {

using settings::SettingsStore;
using settings::TemplateLibrary;

namespace {

// The load step comes in as a callable, so text and stream share one ownership rule: the library
// reaches the caller only after a successful load.
template <class Load>
HRESULT NewLibrary(TemplateLibrary** out, Load load) {
  *out = nullptr;
  TemplateLibrary* library = TemplateLibrary::Create();
  if (!library) return E_OUTOFMEMORY;
  const HRESULT hr = load(library);
  if (FAILED(hr)) {
    library->Release();
    return hr;
  }
  *out = library;
  return S_OK;
}

// The library selects the item set, then a store is built over it; the caller's library reference stays.
HRESULT StoreOverSelected(TemplateLibrary* library, const char16_t* id, SettingsStore** out) {
  const HRESULT hr = library->SelectRootItemSet(id);
  // Whatever status the selection fails with, the caller sees E_INVALIDARG.
  if (FAILED(hr)) return E_INVALIDARG;
  // The id is null here because selectedRoot makes StoreFromLibrary ignore it.
  return StoreFromLibrary(library, nullptr, true, out);
}

}  // namespace

HRESULT LoadTemplateText(const char* text, LONG length, TemplateLibrary** out) {
  *out = nullptr;
  if (!text || length < 1) return E_INVALIDARG;
  return NewLibrary(out, [&](TemplateLibrary* library) {
    return library->LoadFromBuffer(text, static_cast<uint64_t>(length));
  });
}

HRESULT LoadTemplateStream(IUnknown* unknown, TemplateLibrary** out) {
  *out = nullptr;
  if (!unknown) return E_INVALIDARG;
  return NewLibrary(out, [&](TemplateLibrary* library) { return library->LoadFromComStream(unknown); });
}

HRESULT StoreFromLibrary(TemplateLibrary* library, const char16_t* id, bool selectedRoot, SettingsStore** out) {
  *out = nullptr;
  if (!library) return E_INVALIDARG;
  // The lookup runs before the reference is made so that an unknown id gives E_INVALIDARG; a null
  // reference after it is then reported as E_OUTOFMEMORY.
  if (!selectedRoot && !library->GetItemSet(id)) return E_INVALIDARG;
  settings::TemplateRef* ref = selectedRoot ? library->NewTemplateRef() : library->NewItemSetRef(id);
  if (!ref) return E_OUTOFMEMORY;
  *out = SettingsStore::CreateFromTemplate(ref);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT StoreFromTemplateText(const char* text, LONG length, const char16_t* id, SettingsStore** out) {
  *out = nullptr;
  TemplateLibrary* library = nullptr;
  HRESULT hr = LoadTemplateText(text, length, &library);
  if (FAILED(hr)) return hr;
  hr = StoreOverSelected(library, id, out);
  library->Release();
  return hr;
}

HRESULT StoreFromTemplateStream(IUnknown* stream, const char16_t* id, SettingsStore** out) {
  *out = nullptr;
  TemplateLibrary* library = nullptr;
  HRESULT hr = LoadTemplateStream(stream, &library);
  if (FAILED(hr)) return hr;
  hr = StoreOverSelected(library, id, out);
  library->Release();
  return hr;
}

}  // namespace qk::auxsvc
