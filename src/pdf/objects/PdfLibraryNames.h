// The name operations of the PDF library object: atoms to names and text, and the registry of names
// that are not predefined.
#pragma once

#include <cstdint>

#include "pdf/objects/PdfNames.h"
#include "platform/ComBase.h"

namespace qk {
class QKString;
}

namespace qk::pdf {

class PdfLibrary {
 public:
  // The process-wide library object.
  static PdfLibrary& Instance();

  PdfLibrary() = default;
  PdfLibrary(const PdfLibrary&) = delete;
  PdfLibrary& operator=(const PdfLibrary&) = delete;

  PdfNameRegistry& Registry() { return registry_; }

  // Below 7177 the atom itself (also 0); a registered atom gives its bytes as a name. False for an atom
  // beyond the registered names or when memory runs out.
  bool NameFromAtom(PdfAtom atom, PdfName& out);
  // A predefined atom itself; otherwise 7177 + the registry number of the bytes (registering them first
  // when asked); 0 when not registered or registering failed.
  PdfAtom AtomOfName(const PdfName& name, bool registerName);
  bool IsValidAtom(PdfAtom atom);

  HRESULT GetAtomW(const char16_t* text, PdfAtom* out);
  HRESULT GetAtomA(const char* bytes, int32_t length, PdfAtom* out);
  HRESULT IsKnownNameW(const char16_t* text, VARIANT_BOOL* out);
  HRESULT IsKnownNameA(const char* bytes, int32_t length, VARIANT_BOOL* out);
  // The name's bytes read in the ANSI code page.
  HRESULT GetAtomText(PdfAtom atom, BSTR* out);
  // Copies up to bufferLength bytes (no terminator); *outLength gets the full name length.
  HRESULT GetAtomBytes(PdfAtom atom, void* buffer, int32_t bufferLength, int32_t* outLength);

 private:
  // Calls f(bytes, length) for the atom's name (under the registry lock for registered atoms).
  template <typename F>
  bool WithAtomBytes(PdfAtom atom, F&& f);

  PdfNameRegistry registry_;
};

// Appends bytes read in the ANSI code page; with stepped the capacity grows in 32-character steps,
// otherwise to exactly the new length. True for empty input; false when memory runs out or the length
// would overflow.
bool AppendAnsiToWide(QKString& text, const char* bytes, int32_t length, bool stepped);

}  // namespace qk::pdf
