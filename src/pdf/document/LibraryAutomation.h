// IPdfLibrary: the PDF library object's dual interface. The core calls it by slot, scripts by name; both
// reach the one process-wide face, whose AddRef and Release answer 1 and never destroy it.
//
// A document argument is null or any interface of a document's automation object (a script hands in
// its IDispatch); any other object is refused, with the status the creator gives when it lacks a document
// it needs. Atoms travel as LONG. Objects and documents handed out carry one reference for the caller.
#pragma once

#include <cstdint>

#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "pdf/document/DocumentInterface.h"
#include "pdf/filters/FilterInterfaces.h"

// {74FD343F-06A3-4386-A6C0-DC4D5AC1C090}
inline constexpr IID IID_IPdfLibrary = qk::GuidLiteral("74FD343F-06A3-4386-A6C0-DC4D5AC1C090");

// clang-format off
struct IPdfLibrary : public IDispatch {
  // The number at the end of a line is the member's slot in the vtable. IUnknown fills slots 0 to
  // 2 and IDispatch 3 to 6, so the first member declared here is 7. Callers that go by slot have
  // these numbers compiled in: inserting, removing or reordering a line would send them to the
  // wrong member, so a new one can only go after the last.
  STDMETHOD(RegisterFilter)(LONG atom, IFilterRegistry* factory, ULONGLONG cookie) PURE;                         // 7
  // The atom is the only key: neither the factory nor the cookie given at registration is asked
  // for again.
  STDMETHOD(UnregisterFilter)(LONG atom) PURE;                                                                   // 8
  // The reader comes back as a COM out parameter, so the caller owns the reference and releases
  // it.
  STDMETHOD(CreateDecoder)(LONG atom, IFilterReader** reader) PURE;                                              // 9
  STDMETHOD(CreateEncoder)(LONG atom, IFilterWriter** writer) PURE;                                              // 10
  // The W and A forms have names of their own instead of being overloads. A script finds a member
  // through IDispatch by name alone, and some compilers do not lay out overloaded virtual
  // functions in the order of declaration, which would spoil the slot numbers.
  STDMETHOD(GetAtomW)(LPCOLESTR text, LONG* atom) PURE;                                                          // 11
  // The separate length lets the bytes stand without a terminating NUL.
  STDMETHOD(GetAtomA)(const char* bytes, LONG length, LONG* atom) PURE;                                          // 12
  // A true VARIANT_BOOL is -1, not 1, so callers compare the answer with VARIANT_FALSE rather than
  // with 1 or TRUE.
  STDMETHOD(IsKnownNameW)(LPCOLESTR text, VARIANT_BOOL* known) PURE;                                             // 13
  STDMETHOD(IsKnownNameA)(const char* bytes, LONG length, VARIANT_BOOL* known) PURE;                             // 14
  // As with any BSTR handed out, the caller frees the text with SysFreeString.
  STDMETHOD(GetAtomText)(LONG atom, BSTR* text) PURE;                                                            // 15
  // Unlike GetAtomText, the memory is the caller's: size goes in with the buffer and length is a
  // separate result.
  STDMETHOD(GetAtomBytes)(LONG atom, BYTE* buffer, LONG size, LONG* length) PURE;                                // 16
  // The pair document and indirect returns in most creators below. An indirect object is known by
  // an object number, and numbers belong to one document, so the two arguments have to be read
  // together.
  STDMETHOD(CreateFromVariant)(const VARIANT* value, IPdfDocument* document, VARIANT_BOOL indirect,
                               IPdfObject** object) PURE;                                                        // 17
  // There is neither a document nor an indirect argument, so a caller cannot ask here for a null
  // that is an indirect object.
  STDMETHOD(CreateNull)(IPdfObject** object) PURE;                                                               // 18
  STDMETHOD(CreateInteger)(LONG value, IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) PURE;  // 19
  // LONG has 32 bits, so a value such as 3000000000 needs this member instead of CreateInteger.
  // The serialiser writes both integer types through the same WriteInteger, so the size of the
  // type does not show in the file.
  STDMETHOD(CreateInt64)(LONGLONG value, IPdfDocument* document, VARIANT_BOOL indirect,
                         IPdfObject** object) PURE;                                                              // 20
  STDMETHOD(CreateReal)(double value, IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) PURE;  // 21
  // For a real object whose precision is 1 to 15, the serialiser rounds to that many decimals and
  // then drops trailing zeros: 2.5 with precision 3 becomes "2.500" and is written as "2.5". Any
  // other precision gives the shortest digits that read back as the same double.
  STDMETHOD(CreateRealWithPrecision)(double value, LONG precision, IPdfDocument* document, VARIANT_BOOL indirect,
                                     IPdfObject** object) PURE;                                                  // 22
  STDMETHOD(CreateBool)(VARIANT_BOOL value, IPdfDocument* document, VARIANT_BOOL indirect,
                        IPdfObject** object) PURE;                                                               // 23
  STDMETHOD(CreateNameW)(LPCOLESTR text, IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) PURE;  // 24
  STDMETHOD(CreateNameA)(const char* bytes, LONG length, IPdfDocument* document, VARIANT_BOOL indirect,
                         IPdfObject** object) PURE;                                                              // 25
  STDMETHOD(CreateNameAtom)(LONG atom, IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) PURE;  // 26
  // No length is passed, so the text ends at its first NUL. Bytes that contain zeros have to go
  // through CreateStringA.
  STDMETHOD(CreateTextW)(LPCOLESTR text, IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) PURE;  // 27
  STDMETHOD(CreateStringA)(const char* bytes, LONG length, IPdfDocument* document, VARIANT_BOOL indirect,
                           IPdfObject** object) PURE;                                                            // 28
  STDMETHOD(CreateArray)(LONG capacity, IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) PURE;  // 29
  STDMETHOD(CreateDictionary)(IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) PURE;          // 30
  // There is no indirect argument because the PDF format allows a stream only as an indirect
  // object.
  STDMETHOD(CreateStream)(IPdfDocument* document, IPdfObject** object) PURE;                                     // 31
  // text: NUL-terminated PDF text.
  STDMETHOD(ParseObject)(IPdfDocument* document, const char* text, VARIANT_BOOL indirect, IPdfObject** object) PURE;  // 32
  STDMETHOD(CreateFilterChain)(IFilterChain** chain) PURE;                                                       // 33
  // This member holds slot 34. Without it CreateDocument would move up from 35, and callers by
  // slot would miss it.
  STDMETHOD(Reserved)(IUnknown** out) PURE;                                                                      // 34
  // reserved is not read.
  STDMETHOD(CreateDocument)(IUnknown* reserved, IPdfDocument** document) PURE;                                   // 35
};
// clang-format on

namespace qk::pdf {

// The class hands itself to its base as a template argument, so the base can reach static members
// such as InterfaceMap by name, with no virtual call. It declares no data fields of its own.
class PdfLibraryAutomation final : public com::QKDualComObject<PdfLibraryAutomation, IPdfLibrary> {
 public:
  // The process's face of the library.
  static PdfLibraryAutomation& Instance();
  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  // This exists only where native dispatch is compiled in, so code that uses it needs the same
  // condition.
  static com::TypeInfoHolder& TypeInfo();
  // Scripts pass null for a document argument, which the system's ITypeInfo::Invoke refuses.
  static constexpr bool kDirectInvoke = true;
#endif

  // COM callers may use the returned count for diagnostics only, so a constant is allowed. With no
  // counter kept, there is also nothing to synchronise between threads.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  // The vtable order comes from IPdfLibrary, not from the order here. The override on each member
  // makes the compiler reject a signature that has drifted from the interface.
  STDMETHODIMP RegisterFilter(LONG atom, IFilterRegistry* factory, ULONGLONG cookie) override;
  STDMETHODIMP UnregisterFilter(LONG atom) override;
  STDMETHODIMP CreateDecoder(LONG atom, IFilterReader** reader) override;
  STDMETHODIMP CreateEncoder(LONG atom, IFilterWriter** writer) override;
  STDMETHODIMP GetAtomW(LPCOLESTR text, LONG* atom) override;
  STDMETHODIMP GetAtomA(const char* bytes, LONG length, LONG* atom) override;
  STDMETHODIMP IsKnownNameW(LPCOLESTR text, VARIANT_BOOL* known) override;
  STDMETHODIMP IsKnownNameA(const char* bytes, LONG length, VARIANT_BOOL* known) override;
  STDMETHODIMP GetAtomText(LONG atom, BSTR* text) override;
  STDMETHODIMP GetAtomBytes(LONG atom, BYTE* buffer, LONG size, LONG* length) override;
  STDMETHODIMP CreateFromVariant(const VARIANT* value, IPdfDocument* document, VARIANT_BOOL indirect,
                                 IPdfObject** object) override;
  STDMETHODIMP CreateNull(IPdfObject** object) override;
  STDMETHODIMP CreateInteger(LONG value, IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) override;
  STDMETHODIMP CreateInt64(LONGLONG value, IPdfDocument* document, VARIANT_BOOL indirect,
                           IPdfObject** object) override;
  STDMETHODIMP CreateReal(double value, IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) override;
  STDMETHODIMP CreateRealWithPrecision(double value, LONG precision, IPdfDocument* document, VARIANT_BOOL indirect,
                                       IPdfObject** object) override;
  STDMETHODIMP CreateBool(VARIANT_BOOL value, IPdfDocument* document, VARIANT_BOOL indirect,
                          IPdfObject** object) override;
  STDMETHODIMP CreateNameW(LPCOLESTR text, IPdfDocument* document, VARIANT_BOOL indirect,
                           IPdfObject** object) override;
  STDMETHODIMP CreateNameA(const char* bytes, LONG length, IPdfDocument* document, VARIANT_BOOL indirect,
                           IPdfObject** object) override;
  STDMETHODIMP CreateNameAtom(LONG atom, IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) override;
  STDMETHODIMP CreateTextW(LPCOLESTR text, IPdfDocument* document, VARIANT_BOOL indirect,
                           IPdfObject** object) override;
  STDMETHODIMP CreateStringA(const char* bytes, LONG length, IPdfDocument* document, VARIANT_BOOL indirect,
                             IPdfObject** object) override;
  STDMETHODIMP CreateArray(LONG capacity, IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) override;
  STDMETHODIMP CreateDictionary(IPdfDocument* document, VARIANT_BOOL indirect, IPdfObject** object) override;
  STDMETHODIMP CreateStream(IPdfDocument* document, IPdfObject** object) override;
  STDMETHODIMP ParseObject(IPdfDocument* document, const char* text, VARIANT_BOOL indirect,
                           IPdfObject** object) override;
  STDMETHODIMP CreateFilterChain(IFilterChain** chain) override;
  STDMETHODIMP Reserved(IUnknown** out) override;
  STDMETHODIMP CreateDocument(IUnknown* reserved, IPdfDocument** document) override;

 private:
  // Being private, the constructor keeps outside code from making a second object beside the one
  // Instance returns.
  PdfLibraryAutomation() = default;
};

// The library's interface (how the core module and tests obtain it).
inline IPdfLibrary* GetPdfLibrary() { return &PdfLibraryAutomation::Instance(); }

}  // namespace qk::pdf
