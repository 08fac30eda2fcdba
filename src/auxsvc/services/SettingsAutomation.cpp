#include "auxsvc/services/SettingsAutomation.h"

namespace qk::auxsvc {

HRESULT StoreOfAutomation(IUnknown*, settings::SettingsStore** store) {
  *store = nullptr;
  return E_NOTIMPL;
}

HRESULT ItemOfPeer(IUnknown*, settings::DataItemT** item) {
  *item = nullptr;
  return E_NOTIMPL;
}

HRESULT StoreAutomationOf(settings::SettingsStore*, IDispatch** out) {
  *out = nullptr;
  return E_NOTIMPL;
}

}  // namespace qk::auxsvc
