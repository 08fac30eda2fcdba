// The PDF library's creators: objects of every kind, free-standing or as new indirect objects of a
// document, objects from variants and from PDF text, decoders, encoders, filter chains and empty
// documents. The name operations are PdfLibrary's (pdf/objects/PdfLibraryNames.h), the filter table is
// FilterFactories'. Every creator takes its out pointer last: E_POINTER without it, and on any failure
// it is left null.
#pragma once

#include <cstdint>

#include "pdf/document/PdfDocument.h"
#include "pdf/filters/FilterInterfaces.h"

namespace qk::pdf {

class PdfLibraryObject {
 public:
  // The process's library; made on first use, with the built-in filters registered.
  static PdfLibraryObject& Instance();
  // Makes the library ahead of its first use: its name registry, its creators with the built-in filters
  // and its scriptable object.
  static void SetUp();
  // Releases what the library holds: every filter registration and every registered name (at exit;
  // the objects themselves stay usable and empty).
  static void TearDown();

  // ---- filters (the process's filter table)
  HRESULT RegisterFilter(PdfAtom atom, IFilterRegistry* factory, uint64_t cookie);
  HRESULT UnregisterFilter(PdfAtom atom);
  HRESULT CreateDecoder(PdfAtom atom, IFilterReader** out);
  HRESULT CreateEncoder(PdfAtom atom, IFilterWriter** out);
  // The decoder for a name object's atom (not registering the name); a non-name counts as no atom.
  HRESULT CreateDecoderForName(PdfObject* name, IFilterReader** out);
  HRESULT CreateFilterChain(IFilterChain** out);

  // ---- objects. With indirect set the object is a new indirect object of document (0x82140001
  // without one), made under the document's exclusive lock.
  HRESULT CreateNull(PdfObject** out);
  HRESULT CreateInteger(int32_t value, PdfDocument* document, bool indirect, PdfObject** out);
  HRESULT CreateInt64(int64_t value, PdfDocument* document, bool indirect, PdfObject** out);
  HRESULT CreateReal(double value, PdfDocument* document, bool indirect, PdfObject** out);
  // The precision is kept when it is 1 to 15.
  HRESULT CreateRealWithPrecision(double value, int32_t precision, PdfDocument* document, bool indirect,
                                  PdfObject** out);
  HRESULT CreateBool(int16_t value, PdfDocument* document, bool indirect, PdfObject** out);
  // Null text is the empty name.
  HRESULT CreateNameW(const char16_t* text, PdfDocument* document, bool indirect, PdfObject** out);
  HRESULT CreateNameA(const char* bytes, int32_t length, PdfDocument* document, bool indirect, PdfObject** out);
  HRESULT CreateNameAtom(PdfAtom atom, PdfDocument* document, bool indirect, PdfObject** out);
  HRESULT CreateTextW(const char16_t* text, PdfDocument* document, bool indirect, PdfObject** out);
  // A negative length measures up to the terminator; the string flags are 0.
  HRESULT CreateStringA(const char* bytes, int32_t length, PdfDocument* document, bool indirect, PdfObject** out);
  HRESULT CreateArray(int32_t capacity, PdfDocument* document, bool indirect, PdfObject** out);
  HRESULT CreateDictionary(PdfDocument* document, bool indirect, PdfObject** out);
  // A new indirect stream of the document; E_INVALIDARG without one.
  HRESULT CreateStream(PdfDocument* document, PdfObject** out);
  // Integers from the 8-, 16- and 32-bit types, reals, booleans, text, 64-bit integers and null;
  // E_INVALIDARG for any other type, and for the indirect flag without document.
  HRESULT CreateFromVariant(const VARIANT* value, PdfDocument* document, bool indirect, PdfObject** out);
  // One object from PDF text (NUL-terminated bytes); references inside containers resolve in document.
  HRESULT ParseObject(PdfDocument* document, const char* text, bool indirect, PdfObject** out);
  // A new empty document with a file identifier, one reference.
  HRESULT CreateDocument(PdfDocument** out);

 private:
  PdfLibraryObject();
};

}  // namespace qk::pdf
