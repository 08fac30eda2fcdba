/*
 * Turns a filter name atom into a new reading or writing stage. FamilyOf first folds the long and
 * short spellings of a name into one family, then CreateDecoder or CreateEncoder switches on that
 * family and has Make build the matching class. Both directions share FamilyOf, so a name known to
 * one is known to the other. No state is kept between calls.
 */
#include "pdf/filters/FilterRegistry.h"

#include "pdf/filters/Ascii85Filter.h"
#include "pdf/filters/AsciiHexFilter.h"
#include "pdf/filters/BrotliFilter.h"
#include "pdf/filters/FlateFilter.h"
#include "pdf/filters/LzwFilter.h"
#include "pdf/filters/RunLengthFilter.h"

namespace qk::pdf {
namespace {

enum class Family { kNone, kFlate, kLzw, kBrotli, kAsciiHex, kAscii85, kRunLength, kImage };

// FlateDecode and Fl both give kFlate, so either spelling gets the same stage class. A new name
// needs a case here, and a new family also needs one in both switches below, or its calls end at
// E_NOINTERFACE.
Family FamilyOf(PdfAtom name) {
  switch (name) {
    case PdfAtoms::FlateDecode:
    case PdfAtoms::Fl: return Family::kFlate;
    case PdfAtoms::LZWDecode:
    case PdfAtoms::LZW: return Family::kLzw;
    case PdfAtoms::BrotliDecode: return Family::kBrotli;
    case PdfAtoms::ASCIIHexDecode:
    case PdfAtoms::AHx: return Family::kAsciiHex;
    case PdfAtoms::ASCII85Decode:
    case PdfAtoms::A85: return Family::kAscii85;
    case PdfAtoms::RunLengthDecode:
    case PdfAtoms::RL: return Family::kRunLength;
    case PdfAtoms::DCTDecode:
    case PdfAtoms::DCT:
    case PdfAtoms::CCITTFaxDecode:
    case PdfAtoms::CCF:
    case PdfAtoms::JBIG2Decode:
    case PdfAtoms::JPXDecode: return Family::kImage;
    default: return Family::kNone;
  }
}

// On failure out is left alone, so the null its caller stored there stands.
template <class Stage, class Interface>
HRESULT Make(Interface** out) {
  Stage* stage = com::QKCreate<Stage>();
  if (!stage) return E_OUTOFMEMORY;  // a failure, not a success with a null stage
  *out = stage;
  return S_OK;
}

}  // namespace

const com::QKInterfaceMapEntry* FilterRegistry::InterfaceMap() {
  // Built on the first call and shared by all instances; the end entry must stay last because it
  // closes the list.
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(FilterRegistry, IFilterRegistry, IID_IFilterRegistry),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

FilterRegistry* FilterRegistry::Create() { return com::QKCreate<FilterRegistry>(); }

STDMETHODIMP FilterRegistry::CreateDecoder(PdfAtom name, IFilterReader** reader) {
  if (!reader) return E_POINTER;
  *reader = nullptr;
  switch (FamilyOf(name)) {
    case Family::kFlate: return Make<FlateDecodeFilter>(reader);
    case Family::kLzw: return Make<LzwDecodeFilter>(reader);
    case Family::kBrotli: return Make<BrotliDecodeFilter>(reader);
    case Family::kAsciiHex: return Make<AsciiHexDecodeFilter>(reader);
    case Family::kAscii85: return Make<Ascii85DecodeFilter>(reader);
    case Family::kRunLength: return Make<RunLengthDecodeFilter>(reader);
    // The name is known but no stage is made; the separate status lets a caller tell a missing
    // codec from an unknown name.
    case Family::kImage: return kCodecNotImplemented;
    case Family::kNone: break;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP FilterRegistry::CreateEncoder(PdfAtom name, IFilterWriter** writer) {
  if (!writer) return E_POINTER;
  *writer = nullptr;
  switch (FamilyOf(name)) {
    case Family::kFlate: return Make<FlateEncodeFilter>(writer);
    case Family::kLzw: return Make<LzwEncodeFilter>(writer);
    case Family::kBrotli: return Make<BrotliEncodeFilter>(writer);
    case Family::kAsciiHex: return Make<AsciiHexEncodeFilter>(writer);
    case Family::kAscii85: return Make<Ascii85EncodeFilter>(writer);
    case Family::kRunLength: return Make<RunLengthEncodeFilter>(writer);
    case Family::kImage: return kCodecNotImplemented;
    case Family::kNone: break;
  }
  return E_NOINTERFACE;
}

}  // namespace qk::pdf
