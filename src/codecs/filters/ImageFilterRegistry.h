// The factory of the image filters, which the PDF library's filter table cannot name itself (they sit
// above it): registered for the image filter names, it takes over from the built-in factory's
// "not implemented" answers.
#pragma once

#include "com/QKComObject.h"
#include "pdf/filters/FilterInterfaces.h"
#include "pdf/filters/FilterTypeInfo.h"

namespace qk::codecs {

class ImageFilterRegistry final : public com::QKComObject<ImageFilterRegistry, IFilterRegistry> {
 public:
  static const com::QKInterfaceMapEntry* InterfaceMap();
  static ImageFilterRegistry* Create();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo() { return pdf::FilterRegistryTypeInfo(); }
#endif

  // E_POINTER without out; E_NOINTERFACE for a name that is not an image filter; E_OUTOFMEMORY.
  STDMETHODIMP CreateDecoder(pdf::PdfAtom name, IFilterReader** reader) override;
  STDMETHODIMP CreateEncoder(pdf::PdfAtom name, IFilterWriter** writer) override;

 private:
  friend class com::QKComObject<ImageFilterRegistry, IFilterRegistry>;
  ~ImageFilterRegistry() = default;
};

// Registers an ImageFilterRegistry with the process-wide filter table for every image filter name;
// the first failure is returned.
HRESULT RegisterImageFilters();

}  // namespace qk::codecs
