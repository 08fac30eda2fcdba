// IPdfLibrary over the library's creators, filter table and name operations.
#include "pdf/document/LibraryAutomation.h"

#include <utility>

#include "pdf/document/PdfLibraryObject.h"
#include "pdf/objects/PdfLibraryNames.h"

namespace qk::pdf {

namespace {

// The two accessors reach the shared instances on every call. The interface methods below keep
// nothing between calls: each one converts its arguments and forwards to one of these two objects,
// apart from Reserved.
PdfLibraryObject& Creators() { return PdfLibraryObject::Instance(); }
PdfLibrary& Names() { return PdfLibrary::Instance(); }

// A creator's document argument: null, or a document of this library. Any other object is refused, not
// taken for no document.
struct DocumentArg {
  com::QKOwnRef<PdfDocument> document;  // held until the creator is done with it
  // Tells apart the two cases in which document is null: false when the caller passed null, true
  // when it passed an object that is not one of this library's documents.
  bool refused;
};

// Null gives an empty document with refused false, so the creator still runs and decides whether
// it can do without one. A non-null pointer with no PdfDocument behind it gives refused true, and
// Make stops before the creator.
DocumentArg DocumentOf(IPdfDocument* given) {
  auto document = PdfDocument::DocumentBehind(given);
  // Has to be worked out before the move in the return, which may leave document empty and would
  // make a good document look refused.
  const bool refused = given && !document;
  return {std::move(document), refused};
}

// Make passes each argument through Unwrapped. Plain values come back as they are through the
// template, while a DocumentArg picks the non-template overload and becomes the raw pointer the
// creator expects.
template <typename T>
T Unwrapped(const T& value) {
  return value;
}
// Borrowed pointer. The DocumentArg is a temporary in the caller's return statement, so it
// outlives the whole Make call and keeps its reference until the creator has returned.
PdfDocument* Unwrapped(const DocumentArg& arg) { return arg.document.get(); }

// Only a DocumentArg can be refused. Both overloads must be declared ahead of Make, since a plain
// value has to answer false here for the fold over all arguments to work.
template <typename T>
bool Refused(const T&) {
  return false;
}
bool Refused(const DocumentArg& arg) { return arg.refused; }

// Reinterprets the pointer without copying or checking, so null stays null. It relies on OLECHAR
// being a 16-bit unit, as char16_t is.
const char16_t* Text(LPCOLESTR text) { return reinterpret_cast<const char16_t*>(text); }

// Runs a creator with args and its out pointer, and hands the object out through the interface pointer.
// A document argument of another kind is refused with refusal: the status the creator gives when it
// lacks a document it needs.
template <typename... Params, typename... Args>
HRESULT Make(IPdfObject** out, HRESULT refusal, HRESULT (PdfLibraryObject::*create)(Params...), Args&&... args) {
  // Without an out pointer nothing is created. Otherwise the result is cleared first, so a refused
  // call leaves null there and not an old value.
  if (!out) return E_POINTER;
  *out = nullptr;
  // The fold stops at the first refused argument. With no arguments, as for CreateNull, it is
  // false and the creator always runs.
  if ((Refused(args) || ...)) return refusal;
  // The creator writes a PdfObject*, so it needs a local of that type. The later assignment
  // converts it to IPdfObject*, which a cast of out itself would not do correctly if the base lies
  // at an offset. No reference is added here, and made is handed out whatever hr says, so it stays
  // null if a failing creator leaves it alone.
  PdfObject* made = nullptr;
  const HRESULT hr = (Creators().*create)(Unwrapped(args)..., &made);
  *out = made;
  return hr;
}

}  // namespace

// Built on the first call and shared by all later ones. Initialization of a local static is
// thread-safe in C++.
PdfLibraryAutomation& PdfLibraryAutomation::Instance() {
  static PdfLibraryAutomation library;
  return library;
}

// IID_IDispatch is answered with the IPdfLibrary pointer, so both identifiers lead to the same
// interface. The end entry must stay last, and the array is static because callers keep using the
// returned pointer.
const com::QKInterfaceMapEntry* PdfLibraryAutomation::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(PdfLibraryAutomation, IPdfLibrary, IID_IPdfLibrary),
      QK_INTERFACE_ENTRY(PdfLibraryAutomation, IPdfLibrary, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& PdfLibraryAutomation::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IPdfLibrary, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

// ---- filters

STDMETHODIMP PdfLibraryAutomation::RegisterFilter(LONG atom, IFilterRegistry* factory, ULONGLONG cookie) {
  return Creators().RegisterFilter(static_cast<PdfAtom>(atom), factory, cookie);
}

STDMETHODIMP PdfLibraryAutomation::UnregisterFilter(LONG atom) {
  return Creators().UnregisterFilter(static_cast<PdfAtom>(atom));
}

STDMETHODIMP PdfLibraryAutomation::CreateDecoder(LONG atom, IFilterReader** reader) {
  return Creators().CreateDecoder(static_cast<PdfAtom>(atom), reader);
}

STDMETHODIMP PdfLibraryAutomation::CreateEncoder(LONG atom, IFilterWriter** writer) {
  return Creators().CreateEncoder(static_cast<PdfAtom>(atom), writer);
}

STDMETHODIMP PdfLibraryAutomation::CreateFilterChain(IFilterChain** chain) { return Creators().CreateFilterChain(chain); }

// ---- names

STDMETHODIMP PdfLibraryAutomation::GetAtomW(LPCOLESTR text, LONG* atom) {
  // The atom is written straight into the caller's LONG, here and in GetAtomA, so PdfAtom has to
  // keep the same size as LONG.
  return Names().GetAtomW(Text(text), reinterpret_cast<PdfAtom*>(atom));
}

STDMETHODIMP PdfLibraryAutomation::GetAtomA(const char* bytes, LONG length, LONG* atom) {
  return Names().GetAtomA(bytes, length, reinterpret_cast<PdfAtom*>(atom));
}

STDMETHODIMP PdfLibraryAutomation::IsKnownNameW(LPCOLESTR text, VARIANT_BOOL* known) {
  return Names().IsKnownNameW(Text(text), known);
}

STDMETHODIMP PdfLibraryAutomation::IsKnownNameA(const char* bytes, LONG length, VARIANT_BOOL* known) {
  return Names().IsKnownNameA(bytes, length, known);
}

STDMETHODIMP PdfLibraryAutomation::GetAtomText(LONG atom, BSTR* text) {
  return Names().GetAtomText(static_cast<PdfAtom>(atom), text);
}

STDMETHODIMP PdfLibraryAutomation::GetAtomBytes(LONG atom, BYTE* buffer, LONG size, LONG* length) {
  // LONG and int32_t are distinct types of the same width on Windows, hence the cast of the
  // pointer.
  return Names().GetAtomBytes(static_cast<PdfAtom>(atom), buffer, size, reinterpret_cast<int32_t*>(length));
}

// ---- objects

STDMETHODIMP PdfLibraryAutomation::CreateFromVariant(const VARIANT* value, IPdfDocument* document,
                                                     VARIANT_BOOL indirect, IPdfObject** object) {
  // CreateFromVariant, CreateStream and ParseObject refuse a foreign document with E_INVALIDARG;
  // the other creators called through Make use kPdfInvalidArgument.
  return Make(object, E_INVALIDARG, &PdfLibraryObject::CreateFromVariant, value, DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateNull(IPdfObject** object) {
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateNull);
}

STDMETHODIMP PdfLibraryAutomation::CreateInteger(LONG value, IPdfDocument* document, VARIANT_BOOL indirect,
                                                 IPdfObject** object) {
  // For value 7, a null document and VARIANT_TRUE, which is -1, the creator receives 7, nullptr,
  // true and the address of made. Comparing with 0 takes any nonzero flag as true.
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateInteger,
              value, DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateInt64(LONGLONG value, IPdfDocument* document, VARIANT_BOOL indirect,
                                               IPdfObject** object) {
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateInt64,
              value, DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateReal(double value, IPdfDocument* document, VARIANT_BOOL indirect,
                                              IPdfObject** object) {
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateReal, value, DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateRealWithPrecision(double value, LONG precision, IPdfDocument* document,
                                                           VARIANT_BOOL indirect, IPdfObject** object) {
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateRealWithPrecision,
              value, precision, DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateBool(VARIANT_BOOL value, IPdfDocument* document, VARIANT_BOOL indirect,
                                              IPdfObject** object) {
  // Only indirect is turned into a bool here; value goes on as the VARIANT_BOOL it came as.
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateBool, value, DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateNameW(LPCOLESTR text, IPdfDocument* document, VARIANT_BOOL indirect,
                                               IPdfObject** object) {
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateNameW,
              Text(text), DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateNameA(const char* bytes, LONG length, IPdfDocument* document,
                                               VARIANT_BOOL indirect, IPdfObject** object) {
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateNameA,
              bytes, length, DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateNameAtom(LONG atom, IPdfDocument* document, VARIANT_BOOL indirect,
                                                  IPdfObject** object) {
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateNameAtom,
              static_cast<PdfAtom>(atom), DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateTextW(LPCOLESTR text, IPdfDocument* document, VARIANT_BOOL indirect,
                                               IPdfObject** object) {
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateTextW,
              Text(text), DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateStringA(const char* bytes, LONG length, IPdfDocument* document,
                                                 VARIANT_BOOL indirect, IPdfObject** object) {
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateStringA,
              bytes, length, DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateArray(LONG capacity, IPdfDocument* document, VARIANT_BOOL indirect,
                                               IPdfObject** object) {
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateArray,
              capacity, DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateDictionary(IPdfDocument* document, VARIANT_BOOL indirect,
                                                    IPdfObject** object) {
  return Make(object, kPdfInvalidArgument, &PdfLibraryObject::CreateDictionary, DocumentOf(document), indirect != 0);
}

STDMETHODIMP PdfLibraryAutomation::CreateStream(IPdfDocument* document, IPdfObject** object) {
  return Make(object, E_INVALIDARG, &PdfLibraryObject::CreateStream, DocumentOf(document));
}

STDMETHODIMP PdfLibraryAutomation::ParseObject(IPdfDocument* document, const char* text, VARIANT_BOOL indirect,
                                               IPdfObject** object) {
  // Make forwards arguments in the order given, so they must follow the creator's own parameter
  // order, which here puts the document before the text.
  return Make(object, E_INVALIDARG, &PdfLibraryObject::ParseObject, DocumentOf(document), text, indirect != 0);
}

// Accepts a null out pointer, and always reports E_NOTIMPL after clearing the result if there is
// one.
STDMETHODIMP PdfLibraryAutomation::Reserved(IUnknown** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

// The first argument is ignored. Make does not fit because the result is a PdfDocument, so its
// steps are repeated here: check the out pointer, clear it, create into a local of the concrete
// type, then convert to the interface.
STDMETHODIMP PdfLibraryAutomation::CreateDocument(IUnknown*, IPdfDocument** document) {
  if (!document) return E_POINTER;
  *document = nullptr;
  PdfDocument* made = nullptr;
  const HRESULT hr = Creators().CreateDocument(&made);
  *document = made;
  return hr;
}

}  // namespace qk::pdf
