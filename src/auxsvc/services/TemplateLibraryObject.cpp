/*
 * Wraps a settings template library in a dual COM object that scripts can load and the services
 * code can unwrap again. Create ties the library to the object before handing it out, so Load uses
 * m_library without a null check, and the destructor gives that reference back.
 */
#include "auxsvc/services/TemplateLibraryObject.h"

#include "auxsvc/services/SettingsFromTemplate.h"
#include "settings/templates/TemplateLibrary.h"

namespace qk::auxsvc {

// All three ids lead to the same ITemplateLibrary interface, so a client may ask by either library
// id or by IDispatch.
const com::QKInterfaceMapEntry* TemplateLibraryObject::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(TemplateLibraryObject, ITemplateLibrary, IID_ITemplateLibraryAutomation),
      QK_INTERFACE_ENTRY(TemplateLibraryObject, ITemplateLibrary, IID_IDispatch),
      QK_INTERFACE_ENTRY(TemplateLibraryObject, ITemplateLibrary, IID_ITemplateLibrary),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& TemplateLibraryObject::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_ITemplateLibrary, &com::QKComModule::Instance().LibraryId(), 0xFFFF,
                                    0xFFFF);
  return holder;
}
#endif

HRESULT TemplateLibraryObject::Create(settings::TemplateLibrary* library, IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!library) return E_INVALIDARG;
  TemplateLibraryObject* object = com::QKCreate<TemplateLibraryObject>();
  if (!object) return E_OUTOFMEMORY;
  library->AddRef();
  object->m_library = library;
  *out = object;
  return S_OK;
}

settings::TemplateLibrary* TemplateLibraryObject::FromUnknown(IUnknown* unknown) {
  TemplateLibraryObject* object = com::QKOwnObject<TemplateLibraryObject>(unknown);
  return object ? object->m_library : nullptr;
}

TemplateLibraryObject::~TemplateLibraryObject() {
  if (m_library) m_library->Release();
}

HRESULT TemplateLibraryObject::Load(VARIANT source) {
  // The type must match exactly: a by-reference string (VT_BSTR with VT_BYREF) falls through to
  // E_INVALIDARG.
  if (source.vt == VT_BSTR) {
    if (!source.bstrVal) return E_POINTER;
    return m_library->LoadFromText(AsU16(source.bstrVal), SysStringLen(source.bstrVal));
  }
  // Reading punkVal also serves VT_DISPATCH, since the VARIANT members share storage and IDispatch
  // derives from IUnknown.
  if (source.vt == VT_UNKNOWN || source.vt == VT_DISPATCH) return LoadLibraryFromStream(m_library, source.punkVal);
  return E_INVALIDARG;
}

}  // namespace qk::auxsvc
