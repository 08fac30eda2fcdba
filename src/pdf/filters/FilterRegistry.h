// The built-in filter factory: makes the reading or writing stage of a filter name atom. It holds no
// state. The image filters (DCT, CCITT fax, JBIG2, JPX) are known by name; until their codecs are
// part of the build, asking for one answers kCodecNotImplemented.
#pragma once

#include "com/QKComObject.h"
#include "pdf/filters/FilterInterfaces.h"
#include "pdf/filters/FilterTypeInfo.h"

namespace qk::pdf {

class FilterRegistry final : public com::QKComObject<FilterRegistry, IFilterRegistry> {
 public:
  FilterRegistry() = default;
  static const com::QKInterfaceMapEntry* InterfaceMap();
  // A new registry with one reference; null when memory runs out.
  static FilterRegistry* Create();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo() { return FilterRegistryTypeInfo(); }
#endif

  // E_POINTER without out; E_NOINTERFACE for a name it does not make; E_OUTOFMEMORY when the stage
  // cannot be made. The stage comes in its initial state, with one reference.
  STDMETHODIMP CreateDecoder(PdfAtom name, IFilterReader** reader) override;
  STDMETHODIMP CreateEncoder(PdfAtom name, IFilterWriter** writer) override;

 private:
  friend class com::QKComObject<FilterRegistry, IFilterRegistry>;
  ~FilterRegistry() = default;
};

// The filter names the PDF library registers with the built-in factory, in their order.
inline constexpr PdfAtom kBuiltinFilterNames[] = {
    PdfAtoms::FlateDecode,    PdfAtoms::Fl,       PdfAtoms::LZWDecode,       PdfAtoms::LZW,
    PdfAtoms::ASCIIHexDecode, PdfAtoms::AHx,      PdfAtoms::ASCII85Decode,   PdfAtoms::A85,
    PdfAtoms::RunLengthDecode, PdfAtoms::RL,      PdfAtoms::DCTDecode,       PdfAtoms::DCT,
    PdfAtoms::CCITTFaxDecode, PdfAtoms::CCF,      PdfAtoms::JBIG2Decode,     PdfAtoms::JPXDecode,
    PdfAtoms::BrotliDecode,
};

}  // namespace qk::pdf
