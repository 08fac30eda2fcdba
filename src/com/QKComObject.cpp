#include "com/QKComObject.h"

namespace qk::com {

HRESULT QKInternalQueryInterface(void* object, const QKInterfaceMapEntry* map, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!object || !map) return E_INVALIDARG;
#if !QK_COM_NATIVE_DISPATCH
  // Without type information nothing can serve IDispatch, whatever a map lists.
  if (IsEqualGUID(iid, IID_IDispatch)) return E_NOINTERFACE;
#endif
  char* base = static_cast<char*>(object);
  if (IsEqualGUID(iid, IID_IUnknown)) {
    // The first row is the main interface and always a plain row.
    IUnknown* unk = reinterpret_cast<IUnknown*>(base + map[0].dw);
    unk->AddRef();
    *ppv = unk;
    return S_OK;
  }
  for (const QKInterfaceMapEntry* row = map; row->func; ++row) {
    bool blind = row->piid == nullptr;
    if (!blind && !IsEqualGUID(*row->piid, iid)) continue;
    if (row->func == QKPlainEntry()) {
      if (blind) continue;
      IUnknown* unk = reinterpret_cast<IUnknown*>(base + row->dw);
      unk->AddRef();
      *ppv = unk;
      return S_OK;
    }
    HRESULT hr = row->func(object, iid, ppv, row->dw);
    if (hr == S_OK) return S_OK;
    if (!blind && FAILED(hr)) break;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

}  // namespace qk::com
