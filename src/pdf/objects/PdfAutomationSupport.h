// Helpers shared by the two halves of the IPdfObject implementation (not for other users).
#pragma once

#include <cstdint>
#include <string_view>

#include "pdf/objects/PdfObject.h"

namespace qk {
class QKString;
}

namespace qk::pdf::automation {

// Keys: E_INVALIDARG for a null key or an atom that names nothing, E_OUTOFMEMORY when no name is made.
HRESULT KeyFromWide(PdfNameScope& key, LPCOLESTR text);
HRESULT KeyFromBytes(PdfNameScope& key, const char* bytes, LONG length);
HRESULT KeyFromAtom(PdfNameScope& key, LONG atom);

// The interface's type code: a 64-bit integer reports 1, anything but 0..8 reports -1.
int32_t TypeCode(PdfObject* object);
bool IsNumber(PdfObject* object);

// The copy-out rule of GetBytes: needed size 0 first, E_INVALIDARG without buffer and needed size, S_FALSE
// for an object of neither kind asked for; a negative size copies nothing.
HRESULT GetBytesOf(PdfObject* object, bool strings, bool names, BYTE* buffer, LONG size, LONG* needed);
// The decoded text of a string or name as an allocated BSTR; null and S_FALSE for another kind.
HRESULT TextOutOf(PdfObject* object, bool strings, bool names, BSTR* out);
// A copy of the default text (null without one).
HRESULT DefaultTextOut(LPCOLESTR defaultText, BSTR* out);
// The atom of a name (registering it when asked); 0 and S_FALSE for another kind.
HRESULT AtomOf(PdfObject* object, bool registerName, LONG* out);

enum class ValueKind { kInt, kInt64, kReal, kBool, kNameW, kNameA, kNameAtom, kTextW, kStringA };

// What a setter makes: one of the value kinds and its arguments.
struct ValueSpec {
  ValueKind kind = ValueKind::kInt;
  int32_t i32 = 0;
  int64_t i64 = 0;
  double real = 0.0;
  int32_t precision = 0;
  int32_t flag = 0;
  LPCOLESTR text = nullptr;
  const char* bytes = nullptr;
  int32_t length = 0;
  uint32_t stringFlags = 0;

  static ValueSpec Int(int32_t v) { ValueSpec s; s.kind = ValueKind::kInt; s.i32 = v; return s; }
  static ValueSpec Int64(int64_t v) { ValueSpec s; s.kind = ValueKind::kInt64; s.i64 = v; return s; }
  static ValueSpec Real(double v, int32_t precision) {
    ValueSpec s; s.kind = ValueKind::kReal; s.real = v; s.precision = precision; return s;
  }
  static ValueSpec Bool(int32_t v) { ValueSpec s; s.kind = ValueKind::kBool; s.flag = v; return s; }
  static ValueSpec NameW(LPCOLESTR t) { ValueSpec s; s.kind = ValueKind::kNameW; s.text = t; return s; }
  static ValueSpec NameA(const char* b, int32_t n) {
    ValueSpec s; s.kind = ValueKind::kNameA; s.bytes = b; s.length = n; return s;
  }
  static ValueSpec NameAtom(int32_t atom) { ValueSpec s; s.kind = ValueKind::kNameAtom; s.i32 = atom; return s; }
  static ValueSpec TextW(LPCOLESTR t) { ValueSpec s; s.kind = ValueKind::kTextW; s.text = t; return s; }
  static ValueSpec StringA(const char* b, int32_t n, uint32_t flags) {
    ValueSpec s; s.kind = ValueKind::kStringA; s.bytes = b; s.length = n; s.stringFlags = flags; return s;
  }
};

// Makes the new value: E_INVALIDARG for a missing text or byte pointer (a missing name text is the empty
// name) or an atom that names nothing, E_OUTOFMEMORY when it cannot be made.
HRESULT ValueFor(const ValueSpec& spec, PdfObjectPtr& value);
// Stores value under key in self's dictionary (a stream's own) by the storing rule: S_FALSE for no
// dictionary, E_INVALIDARG for null or the container itself, E_OUTOFMEMORY when refused or out of memory.
HRESULT StoreEntry(PdfObject* self, const PdfName& key, PdfObject* value, bool copy);
// The PdfObject behind an interface pointer (null for null or for something else).
inline com::QKOwnRef<PdfObject> ObjectBehind(IPdfObject* value) { return com::QKOwnObject<PdfObject>(value); }
// out = object with a reference; S_FALSE when null.
HRESULT HandOut(PdfObject* object, IPdfObject** out);

}  // namespace qk::pdf::automation
