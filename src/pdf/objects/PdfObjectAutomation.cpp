// IPdfObject, slots 3 to 76: the object itself, its value, and dictionary entries by key; the enumerator.
#include "pdf/objects/PdfObjectAutomation.h"

#include <atomic>
#include <cstring>

#include "pdf/objects/PdfAutomationSupport.h"
#include "pdf/objects/PdfLibraryNames.h"
#include "qkcrt/QKString.h"

namespace qk::pdf {

namespace {
std::atomic<PdfObjectAutomationLayer*> g_layer{nullptr};
}  // namespace

void SetObjectAutomationLayer(PdfObjectAutomationLayer* layer) { g_layer.store(layer, std::memory_order_release); }
PdfObjectAutomationLayer* ObjectAutomationLayer() { return g_layer.load(std::memory_order_acquire); }

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& PdfObject::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IPdfObject, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

namespace automation {

HRESULT KeyFromWide(PdfNameScope& key, LPCOLESTR text) {
  if (!text) return E_INVALIDARG;
  return PdfName::FromWide(key.name, AsU16(text), -1) ? S_OK : E_OUTOFMEMORY;
}

HRESULT KeyFromBytes(PdfNameScope& key, const char* bytes, LONG length) {
  if (!bytes) return E_INVALIDARG;
  const int32_t n = length < 0 ? static_cast<int32_t>(std::strlen(bytes)) : length;
  return PdfName::FromBytes(key.name, bytes, n) ? S_OK : E_OUTOFMEMORY;
}

HRESULT KeyFromAtom(PdfNameScope& key, LONG atom) {
  PdfLibrary& library = PdfLibrary::Instance();
  if (!library.IsValidAtom(static_cast<PdfAtom>(atom))) return E_INVALIDARG;
  return library.NameFromAtom(static_cast<PdfAtom>(atom), key.name) ? S_OK : E_OUTOFMEMORY;
}

int32_t TypeCode(PdfObject* object) {
  if (!object) return kPdfNoValue;
  const int32_t type = object->Type();
  if (type == kPdfInt64) return kPdfInteger;
  return type >= kPdfNull && type <= kPdfStream ? type : kPdfNoValue;
}

bool IsNumber(PdfObject* object) {
  const int32_t type = object ? object->Type() : kPdfNoValue;
  return type == kPdfInteger || type == kPdfReal || type == kPdfInt64;
}

std::string_view BytesOf(PdfObject* object, bool strings, bool names, bool* found) {
  *found = false;
  if (!object || !object->Loaded()) return {};
  if (strings && object->RawType() == kPdfString) {
    const PdfStringData* s = object->StringData();
    *found = s != nullptr;
    return s ? std::string_view(reinterpret_cast<const char*>(s->bytes), static_cast<size_t>(s->length))
             : std::string_view();
  }
  if (names && object->RawType() == kPdfName) {
    *found = true;
    return object->NameValue().Bytes();
  }
  return {};
}

HRESULT CopyBytesOut(std::string_view bytes, BYTE* buffer, LONG size, LONG* needed) {
  if (needed) *needed = static_cast<LONG>(bytes.size());
  if (buffer && size > 0) {
    const size_t n = bytes.size() < static_cast<size_t>(size) ? bytes.size() : static_cast<size_t>(size);
    if (n) std::memcpy(buffer, bytes.data(), n);
  }
  return S_OK;
}

HRESULT GetBytesOf(PdfObject* object, bool strings, bool names, BYTE* buffer, LONG size, LONG* needed) {
  if (needed) *needed = 0;
  else if (!buffer) return E_INVALIDARG;
  bool found = false;
  const std::string_view bytes = BytesOf(object, strings, names, &found);
  if (!found) return S_FALSE;
  return CopyBytesOut(bytes, buffer, size, needed);
}

HRESULT TextOf(PdfObject* object, bool strings, bool names, QKString& out) {
  bool found = false;
  const std::string_view bytes = BytesOf(object, strings, names, &found);
  if (!found) return S_FALSE;
  return DecodePdfText(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()), out,
                       kPdfDocEncoding);
}

HRESULT TextOutOf(PdfObject* object, bool strings, bool names, BSTR* out) {
  *out = nullptr;
  QKString text;
  const HRESULT hr = TextOf(object, strings, names, text);
  if (hr != S_OK) return hr;
  *out = AllocBstr(text.Text(), static_cast<uint32_t>(text.Length()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT DefaultTextOut(LPCOLESTR defaultText, BSTR* out) {
  *out = nullptr;
  if (!defaultText) return S_OK;
  *out = SysAllocString(defaultText);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT AtomOf(PdfObject* object, bool registerName, LONG* out) {
  *out = 0;
  if (!object || object->Type() != kPdfName) return S_FALSE;
  *out = static_cast<LONG>(PdfLibrary::Instance().AtomOfName(object->NameValue(), registerName));
  return S_OK;
}

HRESULT HandOut(PdfObject* object, IPdfObject** out) {
  if (object) object->AddRef();
  *out = object;
  return object ? S_OK : S_FALSE;
}

HRESULT ValueFor(const ValueSpec& spec, PdfObjectPtr& value) {
  switch (spec.kind) {
    case ValueKind::kInt: value.Reset(PdfObject::NewInteger(spec.i32)); break;
    case ValueKind::kInt64: value.Reset(PdfObject::NewInt64(spec.i64)); break;
    case ValueKind::kReal:
      value.Reset(spec.precision >= 1 && spec.precision <= 15
                      ? PdfObject::NewRealWithPrecision(spec.real, static_cast<uint32_t>(spec.precision), false)
                      : PdfObject::NewReal(spec.real));
      break;
    case ValueKind::kBool: value.Reset(PdfObject::NewBool(spec.flag != 0 ? 1 : 0)); break;
    case ValueKind::kNameW: {
      PdfNameScope name;
      if (!PdfName::FromWide(name.name, spec.text ? AsU16(spec.text) : u"", -1)) return E_OUTOFMEMORY;
      value.Reset(PdfObject::NewName(name.name));
      break;
    }
    case ValueKind::kNameA: {
      if (!spec.bytes) return E_INVALIDARG;
      PdfNameScope name;
      const HRESULT hr = KeyFromBytes(name, spec.bytes, spec.length);
      if (FAILED(hr)) return hr;
      value.Reset(PdfObject::NewName(name.name));
      break;
    }
    case ValueKind::kNameAtom: {
      PdfNameScope name;
      const HRESULT hr = KeyFromAtom(name, spec.i32);
      if (FAILED(hr)) return hr;
      value.Reset(PdfObject::NewName(name.name));
      break;
    }
    case ValueKind::kTextW:
      if (!spec.text) return E_INVALIDARG;
      value.Reset(PdfObject::NewText(AsU16(spec.text), -1));
      break;
    case ValueKind::kStringA: {
      if (!spec.bytes) return E_INVALIDARG;
      const int64_t n = spec.length < 0 ? static_cast<int64_t>(std::strlen(spec.bytes)) : spec.length;
      value.Reset(PdfObject::NewString(spec.bytes, n, spec.stringFlags));
      break;
    }
  }
  return value ? S_OK : E_OUTOFMEMORY;
}

HRESULT StoreEntry(PdfObject* self, const PdfName& key, PdfObject* value, bool copy) {
  PdfObject* dictionary = self->AsDictionary();
  if (!dictionary) return S_FALSE;
  if (!value || value == self || value == dictionary) return E_INVALIDARG;
  if (!copy && dictionary->HoldsEntry(key, value)) return S_OK;
  // A value the dictionary may not take (another document's, or a direct one held elsewhere or holding
  // the dictionary) is a wrong argument; only a store that fails is out of memory.
  if (!CanAdoptObject(dictionary, value, copy)) return E_INVALIDARG;
  const bool stored = copy ? dictionary->SetEntryCopy(value, key) : dictionary->SetEntryByName(value, key);
  return stored ? S_OK : E_OUTOFMEMORY;
}

}  // namespace automation

using namespace automation;

// ---- slots 3 to 24

STDMETHODIMP PdfObject::GetType(LONG* type) {
  if (!type) return E_POINTER;
  *type = TypeCode(this);
  return S_OK;
}

STDMETHODIMP PdfObject::IsIndirect(VARIANT_BOOL* indirect) {
  if (!indirect) return E_POINTER;
  *indirect = IsIndirectObject() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP PdfObject::GetObjectNumber(LONG* number) {
  if (!number) return E_POINTER;
  *number = 0;
  if (!IsIndirectObject() || !holder_ || !holder_->entry) return S_FALSE;
  *number = holder_->entry->objectNumber;
  return S_OK;
}

STDMETHODIMP PdfObject::GetGeneration(LONG* generation) {
  if (!generation) return E_POINTER;
  *generation = 0;
  if (!IsIndirectObject() || !holder_ || !holder_->entry) return S_FALSE;
  *generation = holder_->entry->generation;
  return S_OK;
}

STDMETHODIMP PdfObject::GetDocument(IPdfDocument** document) {
  if (!document) return E_POINTER;
  *document = nullptr;
  if (!IsIndirectObject()) return S_OK;
  PdfObjectDocument* d = Document();
  if (d) *document = d->GetDocumentInterface();
  return S_OK;
}

STDMETHODIMP PdfObject::GetValue(VARIANT* value) {
  if (!value) return E_POINTER;
  VariantInit(value);
  switch (Type()) {
    case kPdfNull: value->vt = VT_NULL; return S_OK;
    case kPdfInteger: value->vt = VT_I4; value->lVal = value_.i32; return S_OK;
    case kPdfReal: value->vt = VT_R8; value->dblVal = value_.real; return S_OK;
    case kPdfBool:
      value->vt = VT_BOOL;
      value->boolVal = value_.boolean ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case kPdfInt64: value->vt = VT_I8; value->llVal = value_.i64; return S_OK;
    case kPdfName:
    case kPdfString: {
      QKString text;
      const HRESULT hr = TextOf(this, true, true, text);
      if (FAILED(hr)) return hr;
      BSTR b = nullptr;
      if (text.Length() > 0) {
        b = AllocBstr(text.Text(), static_cast<uint32_t>(text.Length()));
        if (!b) return E_OUTOFMEMORY;
      }
      value->vt = VT_BSTR;
      value->bstrVal = b;
      return S_OK;
    }
    default: return S_FALSE;
  }
}

STDMETHODIMP PdfObject::GetInt(LONG* value) {
  if (!value) return E_POINTER;
  const bool number = IsNumber(this);
  *value = number ? IntValue(0) : 0;
  return number ? S_OK : S_FALSE;
}

STDMETHODIMP PdfObject::GetInt64(LONGLONG* value) {
  if (!value) return E_POINTER;
  const bool number = IsNumber(this);
  *value = number ? Int64Value(0) : 0;
  return number ? S_OK : S_FALSE;
}

STDMETHODIMP PdfObject::GetReal(double* value) {
  if (!value) return E_POINTER;
  const bool number = IsNumber(this);
  *value = number ? RealValue(0.0) : 0.0;
  return number ? S_OK : S_FALSE;
}

STDMETHODIMP PdfObject::GetRealPrecision(LONG* precision) {
  if (!precision) return E_POINTER;
  const uint32_t p = Precision();
  *precision = (p & 0x10) ? 0 : static_cast<LONG>(p);
  return S_OK;
}

STDMETHODIMP PdfObject::GetBool(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  const bool boolean = Type() == kPdfBool;
  *value = boolean && value_.boolean ? VARIANT_TRUE : VARIANT_FALSE;
  return boolean ? S_OK : S_FALSE;
}

STDMETHODIMP PdfObject::GetText(BSTR* text) {
  if (!text) return E_POINTER;
  return TextOutOf(this, true, true, text);
}

STDMETHODIMP PdfObject::GetBytes(BYTE* buffer, LONG size, LONG* needed) {
  return GetBytesOf(this, true, true, buffer, size, needed);
}

STDMETHODIMP PdfObject::GetStringData(LONG* length, const BYTE** bytes) {
  if (length) *length = 0;
  if (bytes) *bytes = nullptr;
  PdfStringData* s = AsString() ? StringData() : nullptr;
  if (!s) return S_FALSE;
  if (length) *length = s->length;
  if (bytes) *bytes = s->bytes;
  return S_OK;
}

STDMETHODIMP PdfObject::GetStringFlags(ULONG* flags) {
  if (!flags) return E_POINTER;
  PdfStringData* s = AsString() ? StringData() : nullptr;
  *flags = s ? s->flags : 0;
  return s ? S_OK : S_FALSE;
}

STDMETHODIMP PdfObject::SetStringFlags(ULONG flags) {
  PdfStringData* s = AsString() ? StringData() : nullptr;
  if (!s) return S_FALSE;
  s->flags = flags;
  MarkModified();
  return S_OK;
}

STDMETHODIMP PdfObject::GetTextAlias(BSTR* text) { return GetText(text); }

STDMETHODIMP PdfObject::GetNameBytes(BYTE* buffer, LONG size, LONG* needed) {
  return GetBytesOf(this, false, true, buffer, size, needed);
}

STDMETHODIMP PdfObject::GetNameAtom(VARIANT_BOOL registerName, LONG* atom) {
  if (!atom) return E_POINTER;
  return AtomOf(this, registerName != 0, atom);
}

STDMETHODIMP PdfObject::_NewEnum(IUnknown** enumerator) {
  if (!enumerator) return E_POINTER;
  PdfObjectEnum* e = PdfObjectEnum::Create(this, 0);
  *enumerator = e;
  return e ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP PdfObject::GetCount(LONG* count) {
  if (!count) return E_POINTER;
  if (AsArray()) {
    *count = static_cast<LONG>(ArrayCount());
  } else {
    PdfObject* dictionary = AsDictionary();
    *count = dictionary ? static_cast<LONG>(dictionary->DictCount()) : 0;
  }
  return S_OK;
}

STDMETHODIMP PdfObject::GetItem(ULONG index, IPdfObject** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  PdfObject* found = nullptr;
  if (AsArray()) {
    found = ItemAt(index);
  } else if (PdfObject* dictionary = AsDictionary()) {
    found = dictionary->ValueAt(index);
  }
  if (!found) return E_INVALIDARG;
  return HandOut(found, item);
}

// ---- dictionary entries

namespace {

// The key of one of the three kinds, then the dictionary (a stream's own) and the entry's position.
struct EntryLookup {
  PdfNameScope key;
  PdfObject* dictionary = nullptr;
  int32_t position = -1;
  HRESULT status = S_OK;  // key errors, S_FALSE for no dictionary, else S_OK

  PdfObject* Value() const { return position >= 0 ? dictionary->ValueAt(static_cast<uint32_t>(position)) : nullptr; }
};

void Search(PdfObject* self, EntryLookup& lookup) {
  if (FAILED(lookup.status)) return;
  lookup.dictionary = self->AsDictionary();
  if (!lookup.dictionary) {
    lookup.status = S_FALSE;
    return;
  }
  lookup.position = lookup.dictionary->DictData()->IndexOfName(lookup.key.name);
}

void LookUpW(PdfObject* self, LPCOLESTR key, EntryLookup& lookup) {
  lookup.status = KeyFromWide(lookup.key, key);
  Search(self, lookup);
}
void LookUpA(PdfObject* self, const char* key, LONG length, EntryLookup& lookup) {
  lookup.status = KeyFromBytes(lookup.key, key, length);
  Search(self, lookup);
}
void LookUpAtom(PdfObject* self, LONG key, EntryLookup& lookup) {
  lookup.status = KeyFromAtom(lookup.key, key);
  Search(self, lookup);
}

HRESULT FindKey(const EntryLookup& lookup, LONG* index) {
  *index = lookup.status == S_OK ? lookup.position : -1;
  return lookup.status;
}

HRESULT GetEntry(const EntryLookup& lookup, IPdfObject** value) {
  *value = nullptr;
  if (lookup.status != S_OK) return lookup.status;
  return HandOut(lookup.Value(), value);
}

HRESULT StoreValue(PdfObject* self, const PdfNameScope& key, HRESULT keyStatus, const ValueSpec& spec) {
  if (FAILED(keyStatus)) return keyStatus == E_INVALIDARG ? E_INVALIDARG : E_OUTOFMEMORY;
  PdfObjectPtr value;
  const HRESULT hr = ValueFor(spec, value);
  if (FAILED(hr)) return hr == E_INVALIDARG ? E_INVALIDARG : E_OUTOFMEMORY;
  return StoreEntry(self, key.name, value.Get(), false);
}

HRESULT SetW(PdfObject* self, LPCOLESTR key, const ValueSpec& spec) {
  PdfNameScope name;
  const HRESULT hr = KeyFromWide(name, key);
  return StoreValue(self, name, hr, spec);
}
HRESULT SetA(PdfObject* self, const char* key, LONG length, const ValueSpec& spec) {
  PdfNameScope name;
  const HRESULT hr = KeyFromBytes(name, key, length);
  return StoreValue(self, name, hr, spec);
}
HRESULT SetAtom(PdfObject* self, LONG key, const ValueSpec& spec) {
  PdfNameScope name;
  const HRESULT hr = KeyFromAtom(name, key);
  return StoreValue(self, name, hr, spec);
}

HRESULT SetObject(PdfObject* self, HRESULT keyStatus, const PdfNameScope& key, IPdfObject* value,
                  VARIANT_BOOL copy) {
  if (FAILED(keyStatus)) return keyStatus;
  return StoreEntry(self, key.name, ObjectBehind(value).get(), copy != 0);
}

HRESULT EntryType(const EntryLookup& lookup, LONG* type) {
  if (!type) return E_POINTER;
  *type = lookup.status == S_OK ? TypeCode(lookup.Value()) : kPdfNoValue;
  return lookup.status;
}

// The typed reads with a default: the search's status when there is no entry, S_FALSE for an entry of
// another kind.
template <typename T, typename Read>
HRESULT TypedEntry(const EntryLookup& lookup, T defaultValue, T* out, bool (*accepts)(PdfObject*), Read read) {
  if (!out) return E_POINTER;
  *out = defaultValue;
  if (lookup.status != S_OK) return lookup.status;
  PdfObject* value = lookup.Value();
  if (!value) return S_OK;
  if (!accepts(value)) return S_FALSE;
  *out = read(value);
  return S_OK;
}

bool IsBoolean(PdfObject* o) { return o->Type() == kPdfBool; }

HRESULT IntEntry(const EntryLookup& lookup, LONG defaultValue, LONG* value) {
  return TypedEntry<LONG>(lookup, defaultValue, value, IsNumber, [](PdfObject* o) { return LONG(o->IntValue(0)); });
}
HRESULT Int64Entry(const EntryLookup& lookup, LONGLONG defaultValue, LONGLONG* value) {
  return TypedEntry<LONGLONG>(lookup, defaultValue, value, IsNumber,
                              [](PdfObject* o) { return LONGLONG(o->Int64Value(0)); });
}
HRESULT RealEntry(const EntryLookup& lookup, double defaultValue, double* value) {
  return TypedEntry<double>(lookup, defaultValue, value, IsNumber, [](PdfObject* o) { return o->RealValue(0.0); });
}
HRESULT BoolEntry(const EntryLookup& lookup, LONG defaultValue, VARIANT_BOOL* value) {
  // The default goes back as it came, cut to the 16 bits of the out value.
  return TypedEntry<VARIANT_BOOL>(lookup, static_cast<VARIANT_BOOL>(defaultValue), value, IsBoolean,
                                  [](PdfObject* o) { return o->BoolValue() ? VARIANT_TRUE : VARIANT_FALSE; });
}

HRESULT EntryText(const EntryLookup& lookup, bool names, LPCOLESTR defaultText, BSTR* text) {
  if (!text) return E_POINTER;
  PdfObject* value = lookup.status == S_OK ? lookup.Value() : nullptr;
  HRESULT hr = value ? TextOutOf(value, !names, names, text) : S_FALSE;
  if (hr != S_FALSE) return hr;
  hr = DefaultTextOut(defaultText, text);
  if (FAILED(hr)) return hr;
  if (lookup.status != S_OK) return lookup.status;
  return value ? S_FALSE : S_OK;
}

HRESULT KeyOfEntry(PdfObject* self, ULONG index, const PdfName** key) {
  PdfObject* dictionary = self->AsDictionary();
  if (!dictionary) return S_FALSE;
  if (index >= dictionary->DictCount()) return E_INVALIDARG;
  *key = &dictionary->KeyAt(index);
  return S_OK;
}

}  // namespace

STDMETHODIMP PdfObject::FindKeyW(LPCOLESTR key, LONG* index) {
  if (!index) return E_POINTER;
  EntryLookup l;
  LookUpW(this, key, l);
  return FindKey(l, index);
}
STDMETHODIMP PdfObject::FindKeyA(const char* key, LONG length, LONG* index) {
  if (!index) return E_POINTER;
  EntryLookup l;
  LookUpA(this, key, length, l);
  return FindKey(l, index);
}
STDMETHODIMP PdfObject::FindKeyAtom(LONG key, LONG* index) {
  if (!index) return E_POINTER;
  EntryLookup l;
  LookUpAtom(this, key, l);
  return FindKey(l, index);
}

STDMETHODIMP PdfObject::GetEntryW(LPCOLESTR key, IPdfObject** value) {
  if (!value) return E_POINTER;
  EntryLookup l;
  LookUpW(this, key, l);
  return GetEntry(l, value);
}
STDMETHODIMP PdfObject::GetEntryA(const char* key, LONG length, IPdfObject** value) {
  if (!value) return E_POINTER;
  EntryLookup l;
  LookUpA(this, key, length, l);
  return GetEntry(l, value);
}
STDMETHODIMP PdfObject::GetEntryAtom(LONG key, IPdfObject** value) {
  if (!value) return E_POINTER;
  EntryLookup l;
  LookUpAtom(this, key, l);
  return GetEntry(l, value);
}

STDMETHODIMP PdfObject::SetEntryW(LPCOLESTR key, IPdfObject* value, VARIANT_BOOL copy) {
  PdfNameScope name;
  const HRESULT hr = KeyFromWide(name, key);
  return SetObject(this, hr, name, value, copy);
}
STDMETHODIMP PdfObject::SetEntryA(const char* key, LONG length, IPdfObject* value, VARIANT_BOOL copy) {
  PdfNameScope name;
  const HRESULT hr = KeyFromBytes(name, key, length);
  return SetObject(this, hr, name, value, copy);
}
STDMETHODIMP PdfObject::SetEntryAtom(LONG key, IPdfObject* value, VARIANT_BOOL copy) {
  PdfNameScope name;
  const HRESULT hr = KeyFromAtom(name, key);
  return SetObject(this, hr, name, value, copy);
}

STDMETHODIMP PdfObject::SetIntEntryW(LPCOLESTR key, LONG value) { return SetW(this, key, ValueSpec::Int(value)); }
STDMETHODIMP PdfObject::SetIntEntryA(const char* key, LONG length, LONG value) {
  return SetA(this, key, length, ValueSpec::Int(value));
}
STDMETHODIMP PdfObject::SetIntEntryAtom(LONG key, LONG value) { return SetAtom(this, key, ValueSpec::Int(value)); }
STDMETHODIMP PdfObject::SetInt64EntryW(LPCOLESTR key, LONGLONG value) {
  return SetW(this, key, ValueSpec::Int64(value));
}
STDMETHODIMP PdfObject::SetInt64EntryA(const char* key, LONG length, LONGLONG value) {
  return SetA(this, key, length, ValueSpec::Int64(value));
}
STDMETHODIMP PdfObject::SetInt64EntryAtom(LONG key, LONGLONG value) {
  return SetAtom(this, key, ValueSpec::Int64(value));
}
STDMETHODIMP PdfObject::SetRealEntryW(LPCOLESTR key, double value, LONG precision) {
  return SetW(this, key, ValueSpec::Real(value, precision));
}
STDMETHODIMP PdfObject::SetRealEntryA(const char* key, LONG length, double value, LONG precision) {
  return SetA(this, key, length, ValueSpec::Real(value, precision));
}
STDMETHODIMP PdfObject::SetRealEntryAtom(LONG key, double value, LONG precision) {
  return SetAtom(this, key, ValueSpec::Real(value, precision));
}
STDMETHODIMP PdfObject::SetBoolEntryW(LPCOLESTR key, VARIANT_BOOL value) {
  return SetW(this, key, ValueSpec::Bool(value));
}
STDMETHODIMP PdfObject::SetBoolEntryA(const char* key, LONG length, VARIANT_BOOL value) {
  return SetA(this, key, length, ValueSpec::Bool(value));
}
STDMETHODIMP PdfObject::SetBoolEntryAtom(LONG key, VARIANT_BOOL value) {
  return SetAtom(this, key, ValueSpec::Bool(value));
}
STDMETHODIMP PdfObject::SetNameEntryW(LPCOLESTR key, LPCOLESTR name) {
  return SetW(this, key, ValueSpec::NameW(name));
}
STDMETHODIMP PdfObject::SetNameEntryA(const char* key, LONG length, const char* name, LONG nameLength) {
  return SetA(this, key, length, ValueSpec::NameA(name, nameLength));
}
STDMETHODIMP PdfObject::SetNameEntryAtom(LONG key, LONG name) { return SetAtom(this, key, ValueSpec::NameAtom(name)); }
STDMETHODIMP PdfObject::SetNameEntryAtomA(LONG key, const char* name, LONG nameLength) {
  return SetAtom(this, key, ValueSpec::NameA(name, nameLength));
}
STDMETHODIMP PdfObject::SetTextEntryW(LPCOLESTR key, LPCOLESTR text) { return SetW(this, key, ValueSpec::TextW(text)); }
STDMETHODIMP PdfObject::SetStringEntryA(const char* key, LONG length, const char* bytes, LONG byteCount,
                                        ULONG stringFlags) {
  return SetA(this, key, length, ValueSpec::StringA(bytes, byteCount, stringFlags));
}
STDMETHODIMP PdfObject::SetTextEntryAtom(LONG key, LPCOLESTR text) {
  return SetAtom(this, key, ValueSpec::TextW(text));
}
STDMETHODIMP PdfObject::SetStringEntryAtom(LONG key, const char* bytes, LONG byteCount, ULONG stringFlags) {
  return SetAtom(this, key, ValueSpec::StringA(bytes, byteCount, stringFlags));
}

STDMETHODIMP PdfObject::GetKeyText(ULONG index, BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  const PdfName* key = nullptr;
  const HRESULT hr = KeyOfEntry(this, index, &key);
  if (hr != S_OK) return hr;
  const std::string_view bytes = key->Bytes();
  QKString decoded;
  const HRESULT decodedStatus = DecodePdfText(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              static_cast<int32_t>(bytes.size()), decoded, kPdfDocEncoding);
  if (FAILED(decodedStatus)) return decodedStatus;
  *text = AllocBstr(decoded.Text(), static_cast<uint32_t>(decoded.Length()));
  return *text ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP PdfObject::GetKeyBytes(ULONG index, BYTE* buffer, LONG size, LONG* needed) {
  if (needed) *needed = 0;
  else if (!buffer) return E_INVALIDARG;
  const PdfName* key = nullptr;
  const HRESULT hr = KeyOfEntry(this, index, &key);
  if (hr != S_OK) return hr;
  return CopyBytesOut(key->Bytes(), buffer, size, needed);
}

STDMETHODIMP PdfObject::GetKeyAtom(ULONG index, VARIANT_BOOL registerName, LONG* atom) {
  if (!atom) return E_POINTER;
  *atom = 0;
  const PdfName* key = nullptr;
  const HRESULT hr = KeyOfEntry(this, index, &key);
  if (hr != S_OK) return hr;
  *atom = static_cast<LONG>(PdfLibrary::Instance().AtomOfName(*key, registerName != 0));
  return S_OK;
}

STDMETHODIMP PdfObject::GetEntryTypeW(LPCOLESTR key, LONG* type) {
  EntryLookup l;
  LookUpW(this, key, l);
  return EntryType(l, type);
}
STDMETHODIMP PdfObject::GetEntryTypeA(const char* key, LONG length, LONG* type) {
  EntryLookup l;
  LookUpA(this, key, length, l);
  return EntryType(l, type);
}
STDMETHODIMP PdfObject::GetEntryTypeAtom(LONG key, LONG* type) {
  EntryLookup l;
  LookUpAtom(this, key, l);
  return EntryType(l, type);
}

STDMETHODIMP PdfObject::GetIntEntryW(LPCOLESTR key, LONG defaultValue, LONG* value) {
  EntryLookup l;
  LookUpW(this, key, l);
  return IntEntry(l, defaultValue, value);
}
STDMETHODIMP PdfObject::GetIntEntryA(const char* key, LONG length, LONG defaultValue, LONG* value) {
  EntryLookup l;
  LookUpA(this, key, length, l);
  return IntEntry(l, defaultValue, value);
}
STDMETHODIMP PdfObject::GetIntEntryAtom(LONG key, LONG defaultValue, LONG* value) {
  EntryLookup l;
  LookUpAtom(this, key, l);
  return IntEntry(l, defaultValue, value);
}
STDMETHODIMP PdfObject::GetInt64EntryW(LPCOLESTR key, LONGLONG defaultValue, LONGLONG* value) {
  EntryLookup l;
  LookUpW(this, key, l);
  return Int64Entry(l, defaultValue, value);
}
STDMETHODIMP PdfObject::GetInt64EntryA(const char* key, LONG length, LONGLONG defaultValue, LONGLONG* value) {
  EntryLookup l;
  LookUpA(this, key, length, l);
  return Int64Entry(l, defaultValue, value);
}
STDMETHODIMP PdfObject::GetInt64EntryAtom(LONG key, LONGLONG defaultValue, LONGLONG* value) {
  EntryLookup l;
  LookUpAtom(this, key, l);
  return Int64Entry(l, defaultValue, value);
}
STDMETHODIMP PdfObject::GetRealEntryW(LPCOLESTR key, double defaultValue, double* value) {
  EntryLookup l;
  LookUpW(this, key, l);
  return RealEntry(l, defaultValue, value);
}
STDMETHODIMP PdfObject::GetRealEntryA(const char* key, LONG length, double defaultValue, double* value) {
  EntryLookup l;
  LookUpA(this, key, length, l);
  return RealEntry(l, defaultValue, value);
}
STDMETHODIMP PdfObject::GetRealEntryAtom(LONG key, double defaultValue, double* value) {
  EntryLookup l;
  LookUpAtom(this, key, l);
  return RealEntry(l, defaultValue, value);
}
STDMETHODIMP PdfObject::GetBoolEntryW(LPCOLESTR key, LONG defaultValue, VARIANT_BOOL* value) {
  EntryLookup l;
  LookUpW(this, key, l);
  return BoolEntry(l, defaultValue, value);
}
STDMETHODIMP PdfObject::GetBoolEntryA(const char* key, LONG length, LONG defaultValue, VARIANT_BOOL* value) {
  EntryLookup l;
  LookUpA(this, key, length, l);
  return BoolEntry(l, defaultValue, value);
}
STDMETHODIMP PdfObject::GetBoolEntryAtom(LONG key, LONG defaultValue, VARIANT_BOOL* value) {
  EntryLookup l;
  LookUpAtom(this, key, l);
  return BoolEntry(l, defaultValue, value);
}

STDMETHODIMP PdfObject::GetEntryNameTextW(LPCOLESTR key, LPCOLESTR defaultText, BSTR* text) {
  EntryLookup l;
  LookUpW(this, key, l);
  return EntryText(l, true, defaultText, text);
}

STDMETHODIMP PdfObject::GetEntryNameAtom(LONG key, LONG defaultAtom, VARIANT_BOOL registerName, LONG* atom) {
  if (!atom) return E_POINTER;
  *atom = defaultAtom;
  EntryLookup l;
  LookUpAtom(this, key, l);
  if (l.status != S_OK) return l.status;
  PdfObject* value = l.Value();
  if (!value) return S_OK;
  const HRESULT hr = AtomOf(value, registerName != 0, atom);
  if (hr == S_FALSE) *atom = defaultAtom;
  return hr;
}

STDMETHODIMP PdfObject::GetEntryTextW(LPCOLESTR key, LPCOLESTR defaultText, BSTR* text) {
  EntryLookup l;
  LookUpW(this, key, l);
  return EntryText(l, false, defaultText, text);
}

STDMETHODIMP PdfObject::GetEntryTextAtom(LONG key, LPCOLESTR defaultText, BSTR* text) {
  EntryLookup l;
  LookUpAtom(this, key, l);
  return EntryText(l, false, defaultText, text);
}

STDMETHODIMP PdfObject::GetEntryBytesAtom(LONG key, BYTE* buffer, LONG size, LONG* needed) {
  if (needed) *needed = 0;
  else if (!buffer) return E_INVALIDARG;
  EntryLookup l;
  LookUpAtom(this, key, l);
  if (l.status != S_OK) return l.status;
  PdfObject* value = l.Value();
  if (!value) return S_OK;
  return GetBytesOf(value, true, false, buffer, size, needed);
}

// ---- the enumerator

const com::QKInterfaceMapEntry* PdfObjectEnum::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(PdfObjectEnum, IEnumVARIANT, IID_IEnumVARIANT),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

PdfObjectEnum* PdfObjectEnum::Create(IPdfObject* container, uint32_t index) {
  return com::QKCreate<PdfObjectEnum>(container, index);
}

STDMETHODIMP PdfObjectEnum::Next(ULONG wanted, VARIANT* items, ULONG* fetched) {
  if (!container_) return E_FAIL;
  LONG count = 0;
  container_->GetCount(&count);
  const uint64_t remaining = count > static_cast<LONG>(index_) ? static_cast<uint64_t>(count) - index_ : 0;
  const ULONG n = wanted < remaining ? wanted : static_cast<ULONG>(remaining);
  if (n > 0 && !items) return E_POINTER;
  if (fetched) *fetched = n;
  for (ULONG i = 0; i < n; ++i) {
    VariantInit(&items[i]);
    IPdfObject* item = nullptr;
    container_->GetItem(index_ + i, &item);
    items[i].vt = VT_UNKNOWN;
    items[i].punkVal = item;
  }
  index_ += n;
  return n < wanted ? S_FALSE : S_OK;
}

STDMETHODIMP PdfObjectEnum::Skip(ULONG count) {
  if (!container_) return E_FAIL;
  LONG total = 0;
  container_->GetCount(&total);
  const uint64_t remaining = total > static_cast<LONG>(index_) ? static_cast<uint64_t>(total) - index_ : 0;
  const ULONG n = count < remaining ? count : static_cast<ULONG>(remaining);
  index_ += n;
  return n < count ? S_FALSE : S_OK;
}

STDMETHODIMP PdfObjectEnum::Reset() {
  index_ = 0;
  return S_OK;
}

STDMETHODIMP PdfObjectEnum::Clone(IEnumVARIANT** copy) {
  if (!copy) return E_POINTER;
  *copy = nullptr;
  if (!container_) return E_FAIL;
  PdfObjectEnum* e = Create(container_, index_);
  *copy = e;
  return e ? S_OK : E_OUTOFMEMORY;
}

}  // namespace qk::pdf
