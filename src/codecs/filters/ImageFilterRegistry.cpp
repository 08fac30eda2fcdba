/*
 * Creates the image decoders and encoders by PDF filter name and enters their factory in the
 * process-wide filter table. RegisterImageFilters makes one registry object and registers it under
 * each name in kImageFilterNames; a later CreateDecoder or CreateEncoder call picks the stage
 * class from the name, and Make builds it. Long and abbreviated names, such as DCTDecode and DCT,
 * lead to the same class.
 */
#include "codecs/filters/ImageFilterRegistry.h"

#include "codecs/filters/CcittFilters.h"
#include "codecs/filters/DctFilters.h"
#include "codecs/filters/Jbig2Filters.h"
#include "codecs/filters/JpxFilters.h"
#include "pdf/filters/FilterFactories.h"

namespace qk::codecs {
namespace {

namespace PdfAtoms = pdf::PdfAtoms;
using pdf::PdfAtom;

// Has to agree with the cases of both switches below: a name added only there is not registered by
// RegisterImageFilters, and one added only here gets E_NOINTERFACE.
constexpr pdf::PdfAtom kImageFilterNames[] = {
    PdfAtoms::DCTDecode, PdfAtoms::DCT, PdfAtoms::CCITTFaxDecode, PdfAtoms::CCF, PdfAtoms::JBIG2Decode, PdfAtoms::JPXDecode,
};

// Interface is deduced from the out argument, so callers name only the stage class. On failure out
// is left as it was, which is why the callers null it first.
template <class Stage, class Interface>
HRESULT Make(Interface** out) {
  Stage* stage = com::QKCreate<Stage>();
  if (!stage) return E_OUTOFMEMORY;
  *out = stage;
  return S_OK;
}

}  // namespace

const com::QKInterfaceMapEntry* ImageFilterRegistry::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(ImageFilterRegistry, IFilterRegistry, IID_IFilterRegistry),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

ImageFilterRegistry* ImageFilterRegistry::Create() { return com::QKCreate<ImageFilterRegistry>(); }

STDMETHODIMP ImageFilterRegistry::CreateDecoder(pdf::PdfAtom name, IFilterReader** reader) {
  if (!reader) return E_POINTER;
  *reader = nullptr;
  // An unknown name leaves the caller with the null pointer set above.
  switch (name) {
    case PdfAtoms::DCTDecode:
    case PdfAtoms::DCT: return Make<DctDecodeFilter>(reader);
    case PdfAtoms::CCITTFaxDecode:
    case PdfAtoms::CCF: return Make<CcittFaxDecodeFilter>(reader);
    case PdfAtoms::JBIG2Decode: return Make<Jbig2DecodeFilter>(reader);
    case PdfAtoms::JPXDecode: return Make<JpxDecodeFilter>(reader);
    default: return E_NOINTERFACE;
  }
}

STDMETHODIMP ImageFilterRegistry::CreateEncoder(pdf::PdfAtom name, IFilterWriter** writer) {
  if (!writer) return E_POINTER;
  *writer = nullptr;
  switch (name) {
    case PdfAtoms::DCTDecode:
    case PdfAtoms::DCT: return Make<DctEncodeFilter>(writer);
    case PdfAtoms::CCITTFaxDecode:
    case PdfAtoms::CCF: return Make<CcittFaxEncodeFilter>(writer);
    case PdfAtoms::JBIG2Decode: return Make<Jbig2EncodeFilter>(writer);
    case PdfAtoms::JPXDecode: return Make<JpxEncodeFilter>(writer);
    default: return E_NOINTERFACE;
  }
}

HRESULT RegisterImageFilters() {
  ImageFilterRegistry* registry = ImageFilterRegistry::Create();
  if (!registry) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  for (pdf::PdfAtom name : kImageFilterNames) {
    hr = pdf::FilterFactories::Instance().RegisterFilter(name, registry, 0);
    // Names registered before the failure stay registered; nothing is rolled back here.
    if (FAILED(hr)) break;
  }
  registry->Release();  // the registrations keep theirs
  return hr;
}

}  // namespace qk::codecs
