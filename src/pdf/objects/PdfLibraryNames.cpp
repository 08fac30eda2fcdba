/*
 * Translates between PDF names, their text and 32-bit atoms. Atoms below kFirstRegisteredAtom
 * index the predefined name table; higher ones are that base plus a number from registry_, the
 * state shared by the methods here. Wide text is first turned into a PdfName and then into an
 * atom, while byte strings go straight to the predefined table and then to the registry. The Get
 * calls for atoms register unknown names, the IsKnown calls just look. Results follow COM style:
 * the output is reset first, and S_FALSE means there was no usable name or atom.
 */
#include "pdf/objects/PdfLibraryNames.h"

#include <cstring>
#include <string>

#include "platform/LocaleText.h"
#include "qkcrt/QKString.h"

namespace qk::pdf {

// The static is created on the first call, and C++ makes that creation thread-safe.
PdfLibrary& PdfLibrary::Instance() {
  static PdfLibrary library;
  return library;
}

// Atom 0 and 0xFFFFFFFF stand for no name and give false without calling f. The bytes of a
// registered name are lent for the duration of f, so f must copy what it wants to keep. Atom 7180
// asks the registry for number 3.
template <typename F>
bool PdfLibrary::WithAtomBytes(PdfAtom atom, F&& f) {
  if (atom == 0 || atom == 0xFFFFFFFFu) return false;
  if (atom < kFirstRegisteredAtom) {
    const std::string_view bytes = PredefinedNameBytes(atom);
    f(bytes.data(), static_cast<int32_t>(bytes.size()));
    return true;
  }
  return registry_.WithName(atom - kFirstRegisteredAtom, [&](const char* bytes, int64_t length) {
    f(bytes, static_cast<int32_t>(length));
  });
}

bool PdfLibrary::NameFromAtom(PdfAtom atom, PdfName& out) {
  if (atom < kFirstRegisteredAtom) {
    // Frees a counted string that out may own before its raw value is overwritten.
    PdfName::Clear(out);
    out.raw = atom;
    return true;
  }
  // Two results are needed: found tells whether the number is registered, ok whether the copy of
  // its bytes could be made.
  bool ok = false;
  const bool found = registry_.WithName(atom - kFirstRegisteredAtom, [&](const char* bytes, int64_t length) {
    ok = PdfName::FromBytes(out, bytes, static_cast<int32_t>(length));
  });
  return found && ok;
}

PdfAtom PdfLibrary::AtomOfName(const PdfName& name, bool registerName) {
  // Raw values up to 0xFFFF are atoms themselves and need no lookup.
  if (name.raw <= 0xFFFF) return static_cast<PdfAtom>(name.raw);
  const std::string_view bytes = name.Bytes();
  const auto length = static_cast<int32_t>(bytes.size());
  const int32_t n = registerName ? registry_.FindOrAdd(bytes.data(), length) : registry_.Find(bytes.data(), length);
  // Registry number 4 becomes atom 7181; a negative number, for not found or not added, becomes 0.
  return n < 0 ? 0 : kFirstRegisteredAtom + static_cast<PdfAtom>(n);
}

// With 3 registered names the limit is 7180, so 7179 is the last valid atom.
bool PdfLibrary::IsValidAtom(PdfAtom atom) {
  return atom >= 1 && atom < kFirstRegisteredAtom + static_cast<PdfAtom>(registry_.Count());
}

// Registers the name if it is new. A failed registration shows in the atom, which is then 0, and
// not in the return code.
HRESULT PdfLibrary::GetAtomW(const char16_t* text, PdfAtom* out) {
  if (!out) return E_POINTER;
  *out = 0;
  if (!text || !*text) return S_FALSE;
  PdfNameScope name;
  if (!PdfName::FromWide(name.name, text, -1)) return S_FALSE;
  *out = AtomOfName(name.name, true);
  return S_OK;
}

HRESULT PdfLibrary::GetAtomA(const char* bytes, int32_t length, PdfAtom* out) {
  if (!out) return E_POINTER;
  *out = 0;
  if (!bytes || length == 0) return S_FALSE;
  if (length < 0) length = static_cast<int32_t>(std::strlen(bytes));
  // The predefined table is asked first; otherwise a predefined name could be registered as well
  // and have two atoms.
  if (const PdfAtom atom = FindPredefinedAtom(bytes, length)) {
    *out = atom;
    return S_OK;
  }
  const int32_t n = registry_.FindOrAdd(bytes, length);
  *out = n < 0 ? 0 : kFirstRegisteredAtom + static_cast<PdfAtom>(n);
  return S_OK;
}

HRESULT PdfLibrary::IsKnownNameW(const char16_t* text, VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = VARIANT_FALSE;
  if (!text || !*text) return S_FALSE;
  PdfNameScope name;
  if (!PdfName::FromWide(name.name, text, -1)) return S_FALSE;
  // Looks up without registering, so a query does not make the name known.
  if (AtomOfName(name.name, false) != 0) *out = VARIANT_TRUE;
  return S_OK;
}

HRESULT PdfLibrary::IsKnownNameA(const char* bytes, int32_t length, VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = VARIANT_FALSE;
  if (!bytes || length == 0) return S_FALSE;
  if (length < 0) length = static_cast<int32_t>(std::strlen(bytes));
  if (FindPredefinedAtom(bytes, length) != 0 || registry_.Find(bytes, length) >= 0) *out = VARIANT_TRUE;
  return S_OK;
}

HRESULT PdfLibrary::GetAtomText(PdfAtom atom, BSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  QKString text;
  // Keeps a failed conversion, reported as E_OUTOFMEMORY, apart from an atom without a name,
  // reported as S_FALSE.
  bool converted = true;
  if (!WithAtomBytes(atom, [&](const char* bytes, int32_t length) {
        converted = AppendAnsiToWide(text, bytes, length, false);
      }))
    return S_FALSE;
  if (!converted) return E_OUTOFMEMORY;
  *out = qk::AllocBstr(text.Text(), static_cast<uint32_t>(text.Length()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// A call without a buffer asks for the length. A 10-byte name with a 4-byte buffer copies 4 bytes
// and reports 10, which tells the caller that the name was cut.
HRESULT PdfLibrary::GetAtomBytes(PdfAtom atom, void* buffer, int32_t bufferLength, int32_t* outLength) {
  if (outLength) *outLength = 0;
  // A negative or missing buffer takes nothing.
  if (bufferLength < 0 || !buffer) bufferLength = 0;
  if (!WithAtomBytes(atom, [&](const char* bytes, int32_t length) {
        const int32_t n = length < bufferLength ? length : bufferLength;
        if (n > 0) std::memcpy(buffer, bytes, static_cast<size_t>(n));
        if (outLength) *outLength = length;
      }))
    return S_FALSE;
  return S_OK;
}

// Measures first, reserves, then converts straight into the space behind the existing text.
bool AppendAnsiToWide(QKString& text, const char* bytes, int32_t length, bool stepped) {
  if (length < 0) length = bytes ? static_cast<int32_t>(std::strlen(bytes)) : 0;
  if (!bytes || length == 0) return true;
  const int needed = qk::platform::AnsiToWide(bytes, length, nullptr, 0);
  if (needed <= 0) return true;
  // Written as a subtraction so that the test cannot overflow itself; the 32 leaves room for
  // rounding the capacity up.
  if (needed > INT32_MAX - 32 - text.Length()) return false;
  const int32_t old = text.Length();
  if (!text.ReserveExtra(static_cast<uint32_t>(needed), stepped)) return false;
  // The buffer pointer is read after ReserveExtra, which may have moved the text. The length is
  // raised after the conversion worked, so a failure keeps the old text.
  const int written = qk::platform::AnsiToWide(bytes, length, text.buffer + old, needed);
  if (written <= 0) return false;
  return text.SetLength(static_cast<uint32_t>(old + written));
}

}  // namespace qk::pdf
