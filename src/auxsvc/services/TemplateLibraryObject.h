// The scriptable face of a settings template library, under which the services object hands libraries
// out and takes them back. It holds one reference to the library.
#pragma once

#include "auxsvc/AuxInterfaces.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"

namespace qk::settings {
class TemplateLibrary;
}

namespace qk::auxsvc {

inline constexpr IID IID_ITemplateLibrary = qk::GuidLiteral("D86F709D-899F-4759-8378-AB30722EDB73");
// The interface id under which the services object hands libraries out (the same interface).
inline constexpr IID IID_ITemplateLibraryAutomation = qk::GuidLiteral("53D6E3DD-6F2C-45BC-8B43-D74267B6BBB8");

struct ITemplateLibrary : IDispatch {
  // A template as text (VT_BSTR) or as a stream (an object answering IStream); E_INVALIDARG otherwise.
  STDMETHOD(Load)(VARIANT source) PURE;  // 7
};

class TemplateLibraryObject : public com::QKDualComObject<TemplateLibraryObject, ITemplateLibrary> {
 public:
  static constexpr IID kOwnClassId = qk::GuidLiteral("4CC4D05F-F49B-47C1-9FB1-3AD0D3E445C5");

  // The library's interface with one reference (the object adds its own reference to the library).
  static HRESULT Create(settings::TemplateLibrary* library, IDispatch** out);
  // The library behind an object of this class, else null; adds no reference.
  static settings::TemplateLibrary* FromUnknown(IUnknown* unknown);

  ~TemplateLibraryObject();
  STDMETHODIMP Load(VARIANT source) override;

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  settings::TemplateLibrary* m_library = nullptr;
};

}  // namespace qk::auxsvc
