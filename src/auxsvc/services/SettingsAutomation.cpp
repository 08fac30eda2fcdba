/*
 * Converts between settings stores and their automation objects, accepting only this library's own
 * StoreAutomation on the way in. Both directions null the output first, so a failed call leaves no
 * stale pointer with the caller.
 */
#include "auxsvc/services/SettingsAutomation.h"

#include "settings/automation/StoreAutomation.h"

namespace qk::auxsvc {

HRESULT StoreOfAutomation(IUnknown* automation, settings::SettingsStore** store) {
  *store = nullptr;
  auto own = com::QKOwnObject<settings::StoreAutomation>(automation);
  if (!own) return E_INVALIDARG;
  *store = own->AddRefStore();
  return *store ? S_OK : E_INVALIDARG;
}

HRESULT StoreAutomationOf(settings::SettingsStore* store, IDispatch** out) {
  *out = nullptr;
  IStoreAutomation* automation = settings::StoreAutomation::Create(store);
  if (!automation) return E_NOINTERFACE;
  *out = automation;
  return S_OK;
}

}  // namespace qk::auxsvc
