// IPdfObject, slots 77 to 129: array items, stream data, removal, copies, serialisation and the object's
// place in the file.
#include <cstring>

#include "pdf/objects/PdfAutomationSupport.h"
#include "pdf/objects/PdfObjectAutomation.h"

namespace qk::pdf {

using namespace automation;

namespace {

// A copy for the copy flag (admitted with owned direct objects allowed), else the object itself. A value
// the array may not take is a wrong argument, as for a dictionary's entries.
HRESULT AdmittedValue(PdfObject* array, PdfObject* value, bool copy, PdfObjectPtr& out) {
  // The check comes before any clone, so a refused value is never copied. It also keeps the
  // failures apart: a refusal is E_INVALIDARG, and an empty pointer at the end can only mean that
  // memory ran out.
  if (!CanAdoptObject(array, value, copy)) return E_INVALIDARG;
  if (copy) {
    out.Reset(CloneObject(value, false));
  } else {
    // Reset takes over the reference it is given. CloneObject hands back a new one, but here the
    // object belongs to the caller, so one must be added first or out would later release a
    // reference it never owned.
    value->AddRef();
    out.Reset(value);
  }
  return out ? S_OK : E_OUTOFMEMORY;
}

// Shared body of the typed Insert methods. The array test comes first, so a call on any other
// object answers S_FALSE without building a value, and an error from ValueFor leaves the array
// unchanged.
HRESULT InsertValue(PdfObject* self, const ValueSpec& spec, ULONG index) {
  PdfObject* array = self->AsArray();
  if (!array) return S_FALSE;
  PdfObjectPtr value;
  const HRESULT hr = ValueFor(spec, value);
  if (FAILED(hr)) return hr;
  // An index past the end appends instead of failing: with 3 items, index 10 becomes 3. The value
  // keeps its own reference until return, so the array has to take another for the stored item.
  const uint32_t count = array->ArrayCount();
  return array->InsertItemAt(index < count ? index : count, value.Get()) ? S_OK : E_OUTOFMEMORY;
}

// Callers compare the index with ArrayCount first, because any failure here is reported as a
// shortage of memory, which would be misleading for a bad index.
HRESULT ReplaceWith(PdfObject* array, ULONG index, PdfObject* value) {
  return array->SetItemAt(index, value) ? S_OK : E_OUTOFMEMORY;
}

// Shared body of the typed SetItem methods. Unlike InsertValue it needs an existing slot: with 3
// items, index 3 is refused, not appended. The index is tested before the value is built.
HRESULT ReplaceValue(PdfObject* self, ULONG index, const ValueSpec& spec) {
  PdfObject* array = self->AsArray();
  if (!array) return S_FALSE;
  if (index >= array->ArrayCount()) return E_INVALIDARG;
  PdfObjectPtr value;
  const HRESULT hr = ValueFor(spec, value);
  if (FAILED(hr)) return hr;
  return ReplaceWith(array, index, value.Get());
}

// The item for the reads with a default; null when the object is no array or the index is past the end.
PdfObject* ItemForRead(PdfObject* self, ULONG index) {
  PdfObject* array = self->AsArray();
  return array ? array->ItemAt(index) : nullptr;
}

// The default is written before the lookup, so the caller has a usable value even with S_FALSE:
// index 5 of a 3-item array with default 7 gives 7. S_OK only says that an item exists, not that
// it had the requested type; read decides what such an item yields.
template <typename T, typename Read>
HRESULT ItemValue(PdfObject* self, ULONG index, T defaultValue, T* out, Read read) {
  if (!out) return E_POINTER;
  *out = defaultValue;
  PdfObject* item = ItemForRead(self, index);
  if (!item) return S_FALSE;
  *out = read(item, defaultValue);
  return S_OK;
}

// Fetches an item as a name or as text, with exactly one of the two flags passed to TextOutOf set.
// Only S_FALSE, from a missing item or from TextOutOf, leads to the default; success and real
// errors are returned as they are.
HRESULT ItemText(PdfObject* self, ULONG index, bool names, LPCOLESTR defaultText, BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  PdfObject* item = ItemForRead(self, index);
  const HRESULT hr = item ? TextOutOf(item, !names, names, text) : S_FALSE;
  if (hr != S_FALSE) return hr;
  // The status stays S_FALSE when the default is delivered, so the caller can tell it from a
  // stored value. A failure to copy the default takes precedence.
  const HRESULT copied = DefaultTextOut(defaultText, text);
  return FAILED(copied) ? copied : S_FALSE;
}

// A loaded stream with a value, else null.
PdfObject* LoadedStream(PdfObject* self) { return self->AsStream(); }

HRESULT NoLayer() { return E_NOTIMPL; }

// Removes the entry under key when present; the key's own error, or S_FALSE for no dictionary.
HRESULT RemoveEntry(PdfObject* self, const PdfNameScope& key, HRESULT keyStatus) {
  // The key is judged before the object, so a bad key on something that is no dictionary gives the
  // key's error, not S_FALSE.
  if (FAILED(keyStatus)) return keyStatus;
  PdfObject* dictionary = self->AsDictionary();
  if (!dictionary) return S_FALSE;
  // A negative position means the key is absent. That still ends in S_OK, so removing the same key
  // twice succeeds both times.
  const int32_t position = dictionary->DictData()->IndexOfName(key.name);
  if (position >= 0) dictionary->RemoveEntryAt(static_cast<uint32_t>(position));
  return S_OK;
}

}  // namespace

// ---- insertion

STDMETHODIMP PdfObject::InsertItem(IPdfObject* value, ULONG index, VARIANT_BOOL copy) {
  PdfObject* array = AsArray();
  if (!array) return S_FALSE;
  auto object = ObjectBehind(value);
  // An array is refused as its own item, whether or not a copy was asked for.
  if (!object || object == this) return E_INVALIDARG;
  PdfObjectPtr stored;
  const HRESULT hr = AdmittedValue(array, object.get(), copy != 0, stored);
  if (FAILED(hr)) return hr;
  const uint32_t count = array->ArrayCount();
  return array->InsertItemAt(index < count ? index : count, stored.Get()) ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP PdfObject::InsertInt(LONG value, ULONG index) { return InsertValue(this, ValueSpec::Int(value), index); }
STDMETHODIMP PdfObject::InsertInt64(LONGLONG value, ULONG index) {
  return InsertValue(this, ValueSpec::Int64(value), index);
}
STDMETHODIMP PdfObject::InsertReal(double value, ULONG index, LONG precision) {
  return InsertValue(this, ValueSpec::Real(value, precision), index);
}
STDMETHODIMP PdfObject::InsertBool(VARIANT_BOOL value, ULONG index) {
  return InsertValue(this, ValueSpec::Bool(value), index);
}
STDMETHODIMP PdfObject::InsertNameW(LPCOLESTR name, ULONG index) {
  // The null test applies only to arrays. Any other object falls through to InsertValue and
  // answers S_FALSE, so a null name does not hide that there was nothing to insert into.
  if (AsArray() && !name) return E_INVALIDARG;
  return InsertValue(this, ValueSpec::NameW(name), index);
}
STDMETHODIMP PdfObject::InsertNameA(const char* name, LONG length, ULONG index) {
  return InsertValue(this, ValueSpec::NameA(name, length), index);
}
STDMETHODIMP PdfObject::InsertNameAtom(LONG name, ULONG index) {
  return InsertValue(this, ValueSpec::NameAtom(name), index);
}
STDMETHODIMP PdfObject::InsertTextW(LPCOLESTR text, ULONG index) {
  return InsertValue(this, ValueSpec::TextW(text), index);
}
STDMETHODIMP PdfObject::InsertStringA(const char* bytes, LONG length, ULONG index) {
  return InsertValue(this, ValueSpec::StringA(bytes, length, 0), index);
}

STDMETHODIMP PdfObject::InsertDoubleArray(const double* values, LONG count, ULONG index, LONG precision) {
  PdfObject* array = AsArray();
  if (!array) return S_FALSE;
  // A negative count must be stopped before the cast, where -1 would become 4294967295. A null
  // pointer is refused even for a count of zero.
  if (!values || count < 0) return E_INVALIDARG;
  // The index goes on as given, without the clamping that InsertItem does, so InsertReals decides
  // what an index past the end means.
  return array->InsertReals(values, static_cast<uint32_t>(count), index, static_cast<uint32_t>(precision))
             ? S_OK
             : E_OUTOFMEMORY;
}

STDMETHODIMP PdfObject::InsertFloatArray(const float* values, LONG count, ULONG index, LONG precision) {
  PdfObject* array = AsArray();
  if (!array) return S_FALSE;
  if (!values || count < 0) return E_INVALIDARG;
  return array->InsertReals(values, static_cast<uint32_t>(count), index, static_cast<uint32_t>(precision))
             ? S_OK
             : E_OUTOFMEMORY;
}

// ---- reads with a default

STDMETHODIMP PdfObject::GetItemType(ULONG index, LONG* type) {
  // A missing item reaches TypeCode as null, so the code for "no item" is chosen there.
  if (!type) return E_POINTER;
  *type = TypeCode(ItemForRead(this, index));
  return S_FALSE;
}

STDMETHODIMP PdfObject::GetItemInt(ULONG index, LONG defaultValue, LONG* value) {
  return ItemValue<LONG>(this, index, defaultValue, value,
                         [](PdfObject* o, LONG d) { return LONG(o->IntValue(d)); });
}
STDMETHODIMP PdfObject::GetItemInt64(ULONG index, LONGLONG defaultValue, LONGLONG* value) {
  return ItemValue<LONGLONG>(this, index, defaultValue, value,
                             [](PdfObject* o, LONGLONG d) { return LONGLONG(o->Int64Value(d)); });
}
STDMETHODIMP PdfObject::GetItemReal(ULONG index, double defaultValue, double* value) {
  return ItemValue<double>(this, index, defaultValue, value, [](PdfObject* o, double d) { return o->RealValue(d); });
}
STDMETHODIMP PdfObject::GetItemBool(ULONG index, LONG defaultValue, VARIANT_BOOL* value) {
  // Any item answers: a boolean its value, everything else false; the default only where there is none.
  return ItemValue<VARIANT_BOOL>(this, index, static_cast<VARIANT_BOOL>(defaultValue), value,
                                 [](PdfObject* o, VARIANT_BOOL) { return o->BoolValue() ? VARIANT_TRUE : VARIANT_FALSE; });
}
STDMETHODIMP PdfObject::GetItemNameText(ULONG index, LPCOLESTR defaultText, BSTR* text) {
  return ItemText(this, index, true, defaultText, text);
}
STDMETHODIMP PdfObject::GetItemNameAtom(ULONG index, LONG defaultAtom, VARIANT_BOOL registerName, LONG* atom) {
  if (!atom) return E_POINTER;
  *atom = defaultAtom;
  PdfObject* item = ItemForRead(this, index);
  const HRESULT hr = item ? AtomOf(item, registerName != 0, atom) : S_FALSE;
  // AtomOf is given the caller's pointer and may have written to it, so the default is put back
  // when there is no name to report. Other statuses leave the value as AtomOf left it.
  if (hr == S_FALSE) *atom = defaultAtom;
  return hr;
}
STDMETHODIMP PdfObject::GetItemText(ULONG index, LPCOLESTR defaultText, BSTR* text) {
  return ItemText(this, index, false, defaultText, text);
}
STDMETHODIMP PdfObject::GetItemBytes(ULONG index, BYTE* buffer, LONG size, LONG* needed) {
  // One of the two pointers may be null, but not both: needed alone asks for the size, and buffer
  // alone reads without reporting it. Clearing needed first leaves 0 when the item is missing.
  if (needed) *needed = 0;
  else if (!buffer) return E_INVALIDARG;
  PdfObject* item = ItemForRead(this, index);
  return item ? GetBytesOf(item, true, false, buffer, size, needed) : S_FALSE;
}

// ---- stream data

STDMETHODIMP PdfObject::GetStreamLength(LONGLONG* length) {
  if (!length) return E_POINTER;
  *length = 0;
  // The result is what the dictionary's Length entry states; no stream data is read or counted. A
  // missing entry gives 0 with S_OK, while an object of another type gives S_FALSE.
  if (Type() != kPdfStream) return S_FALSE;
  PdfObject* dictionary = StreamDictionary();
  if (!dictionary) return E_FAIL;
  PdfObject* value = dictionary->FindEntry(PdfAtoms::Length);
  *length = value ? value->Int64Value(0) : 0;
  return S_OK;
}

STDMETHODIMP PdfObject::OpenReader(ULONG flags, LONG filterCount, IFilterReader** reader) {
  // The stream members share this order: check the pointer, clear any output, require a loaded
  // stream, then ask for the layer. A failed call therefore leaves a null reader, and the layer is
  // looked up on each call, so one installed later is picked up.
  if (!reader) return E_POINTER;
  *reader = nullptr;
  if (!LoadedStream(this)) return kPdfInvalidVariantType;
  PdfObjectAutomationLayer* layer = ObjectAutomationLayer();
  return layer ? layer->OpenReader(this, flags, filterCount, reader) : NoLayer();
}

// The unnamed flags argument is not passed to the layer, so it has no effect on the writer.
STDMETHODIMP PdfObject::OpenWriter(IFilterChain* chain, const ImageFormat* format, ULONG, IFilterWriter** writer) {
  if (!writer) return E_POINTER;
  *writer = nullptr;
  if (!LoadedStream(this)) return kPdfInvalidVariantType;
  PdfObjectAutomationLayer* layer = ObjectAutomationLayer();
  return layer ? layer->OpenWriter(this, chain, format, writer) : NoLayer();
}

STDMETHODIMP PdfObject::SetData(IStream* data, IFilterChain* chain, const ImageFormat* format, ULONG flags) {
  // A missing source is a wrong argument here and in SetDataFrom, whereas a missing target in
  // CopyDataTo and ReadData is E_POINTER.
  if (!data) return E_INVALIDARG;
  if (!LoadedStream(this)) return kPdfInvalidVariantType;
  PdfObjectAutomationLayer* layer = ObjectAutomationLayer();
  return layer ? layer->SetData(this, data, chain, format, flags) : NoLayer();
}

STDMETHODIMP PdfObject::CopyDataTo(IStream* target, LONG filterCount, VARIANT_BOOL flag) {
  if (!target) return E_POINTER;
  if (!LoadedStream(this)) return kPdfInvalidVariantType;
  PdfObjectAutomationLayer* layer = ObjectAutomationLayer();
  // Any nonzero flag counts as true, not only VARIANT_TRUE, which is -1.
  return layer ? layer->CopyDataTo(this, target, filterCount, flag != 0) : NoLayer();
}

STDMETHODIMP PdfObject::SetDataFrom(IByteBuffer* data, IFilterChain* chain, const ImageFormat* format, ULONG) {
  if (!data) return E_INVALIDARG;
  if (!LoadedStream(this)) return kPdfInvalidVariantType;
  PdfObjectAutomationLayer* layer = ObjectAutomationLayer();
  return layer ? layer->SetDataFrom(this, data, chain, format) : NoLayer();
}

STDMETHODIMP PdfObject::ReadData(IByteBuffer* target, LONG filterCount, VARIANT_BOOL flag) {
  if (!target) return E_POINTER;
  if (!LoadedStream(this)) return kPdfInvalidVariantType;
  PdfObjectAutomationLayer* layer = ObjectAutomationLayer();
  return layer ? layer->ReadData(this, target, filterCount, flag != 0) : NoLayer();
}

// Takes no filter chain, unlike OpenWriter, and does pass its flags on to the layer.
STDMETHODIMP PdfObject::OpenWriterKeepFilters(const ImageFormat* format, ULONG flags, IFilterWriter** writer) {
  if (!writer) return E_POINTER;
  *writer = nullptr;
  if (!LoadedStream(this)) return kPdfInvalidVariantType;
  PdfObjectAutomationLayer* layer = ObjectAutomationLayer();
  return layer ? layer->OpenWriterKeepFilters(this, format, flags, writer) : NoLayer();
}

// ---- removal

STDMETHODIMP PdfObject::RemoveItems(LONG index, ULONG count) {
  PdfObject* array = AsArray();
  if (!array) return S_FALSE;
  const uint32_t total = array->ArrayCount();
  // Leaving early for an empty array keeps total - 1 below from wrapping around.
  if (total == 0) return S_OK;
  // Any negative index means the last item, not a distance from the end: with 5 items, both -1 and
  // -3 give 4.
  const uint32_t first = index < 0 ? total - 1 : static_cast<uint32_t>(index);
  if (first >= total) return S_OK;
  // Comparing with the remainder avoids first + count, which could overflow. With 5 items, first 2
  // and count 0xFFFFFFFF, n is 3.
  const uint32_t n = count < total - first ? count : total - first;
  // The position stays the same because each removal moves the following items down into it.
  for (uint32_t i = 0; i < n; ++i) array->RemoveItemAt(first);
  return S_OK;
}

// Looks for the very same object, not an equal one, and removes only its first occurrence.
// Returning right after the removal matters, since count and the positions are out of date from
// then on.
STDMETHODIMP PdfObject::RemoveValue(IPdfObject* value) {
  auto target = ObjectBehind(value);
  if (!target) return S_FALSE;
  if (PdfObject* array = AsArray()) {
    const uint32_t count = array->ArrayCount();
    for (uint32_t i = 0; i < count; ++i) {
      if (array->ItemAt(i) == target) {
        array->RemoveItemAt(i);
        return S_OK;
      }
    }
    return S_FALSE;
  }
  PdfObject* dictionary = AsDictionary();
  if (!dictionary) return S_FALSE;
  const uint32_t count = dictionary->DictCount();
  for (uint32_t i = 0; i < count; ++i) {
    if (dictionary->ValueAt(i) == target) {
      dictionary->RemoveEntryAt(i);
      return S_OK;
    }
  }
  return S_FALSE;
}

STDMETHODIMP PdfObject::Clear() {
  if (PdfObject* array = AsArray()) {
    // Going from the end keeps the remaining positions valid: 3 items are removed as 2, 1, 0. The
    // test before the decrement ends the loop at zero, although i is unsigned.
    for (uint32_t i = array->ArrayCount(); i-- > 0;) array->RemoveItemAt(i);
    MarkModified();
    return S_OK;
  }
  PdfObject* dictionary = AsDictionary();
  if (!dictionary) return S_FALSE;
  for (uint32_t i = dictionary->DictCount(); i-- > 0;) dictionary->RemoveEntryAt(i);
  // The mark is set even when there were no entries to remove.
  dictionary->MarkModified();
  return S_OK;
}

STDMETHODIMP PdfObject::Clone(IPdfObject** copy) {
  if (!copy) return E_POINTER;
  *copy = nullptr;
  // A former indirect object whose document was released keeps no value: the status is the one loading
  // it answers without its document, not a shortage of memory.
  if (IsOrphaned() && RawType() == kPdfNoValue) return kPdfInternalError;
  // The new reference from CloneObject passes straight to the caller, who must release it, so no
  // AddRef is needed here.
  PdfObject* c = CloneObject(this, false);
  *copy = c;
  return c ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP PdfObject::RemoveKeyW(LPCOLESTR key) {
  PdfNameScope name;
  // RemoveEntry takes name by reference and reads it only in its body, after KeyFromWide has
  // filled it, so the order in which the arguments are evaluated does not matter. The other two
  // key forms rely on the same thing.
  return RemoveEntry(this, name, KeyFromWide(name, key));
}

STDMETHODIMP PdfObject::RemoveKeyAtom(LONG key) {
  PdfNameScope name;
  return RemoveEntry(this, name, KeyFromAtom(name, key));
}

STDMETHODIMP PdfObject::RemoveKeyA(const char* key, LONG length) {
  PdfNameScope name;
  return RemoveEntry(this, name, KeyFromBytes(name, key, length));
}

// ---- replacement

STDMETHODIMP PdfObject::SetItem(ULONG index, IPdfObject* value, VARIANT_BOOL copy) {
  PdfObject* array = AsArray();
  if (!array) return S_FALSE;
  // Only an existing slot can be replaced; the position just past the end is refused, though
  // InsertItem would append there.
  if (index >= array->ArrayCount()) return E_INVALIDARG;
  auto object = ObjectBehind(value);
  if (!object || object == this) return E_INVALIDARG;
  // The item already in the slot stays there: storing it again changes nothing.
  if (!copy && array->ItemAt(index) == object.get()) return S_OK;
  PdfObjectPtr stored;
  // With the copy flag, even the item already in the slot comes this far and, if admitted, is
  // replaced by a clone of itself.
  const HRESULT hr = AdmittedValue(array, object.get(), copy != 0, stored);
  if (FAILED(hr)) return hr;
  return ReplaceWith(array, index, stored.Get());
}

STDMETHODIMP PdfObject::SetItemInt(ULONG index, LONG value) { return ReplaceValue(this, index, ValueSpec::Int(value)); }
STDMETHODIMP PdfObject::SetItemInt64(ULONG index, LONGLONG value) {
  return ReplaceValue(this, index, ValueSpec::Int64(value));
}
STDMETHODIMP PdfObject::SetItemReal(ULONG index, double value, LONG precision) {
  return ReplaceValue(this, index, ValueSpec::Real(value, precision));
}
STDMETHODIMP PdfObject::SetItemBool(ULONG index, VARIANT_BOOL value) {
  return ReplaceValue(this, index, ValueSpec::Bool(value));
}
STDMETHODIMP PdfObject::SetItemNameW(ULONG index, LPCOLESTR name) {
  // A null name is settled before ReplaceValue, so the array test is repeated here to keep S_FALSE
  // for objects that are no array.
  if (!name) return AsArray() ? E_INVALIDARG : S_FALSE;
  return ReplaceValue(this, index, ValueSpec::NameW(name));
}
STDMETHODIMP PdfObject::SetItemNameA(ULONG index, const char* name, LONG length) {
  return ReplaceValue(this, index, ValueSpec::NameA(name, length));
}
STDMETHODIMP PdfObject::SetItemNameAtom(ULONG index, LONG name) {
  return ReplaceValue(this, index, ValueSpec::NameAtom(name));
}
STDMETHODIMP PdfObject::SetItemTextW(ULONG index, LPCOLESTR text) {
  return ReplaceValue(this, index, ValueSpec::TextW(text));
}
STDMETHODIMP PdfObject::SetItemStringA(ULONG index, const char* bytes, LONG length) {
  return ReplaceValue(this, index, ValueSpec::StringA(bytes, length, 0));
}

// ---- serialisation, external data, place in the file

STDMETHODIMP PdfObject::WriteTo(IByteBuffer* target) {
  // No type test follows, unlike in the stream members, because the layer can write any kind of
  // object.
  if (!target) return E_INVALIDARG;
  PdfObjectAutomationLayer* layer = ObjectAutomationLayer();
  return layer ? layer->WriteTo(this, target) : NoLayer();
}

STDMETHODIMP PdfObject::EmbedExternalData(VARIANT_BOOL removeOnFailure) {
  // An object that is no loaded stream gives E_FAIL here, not the kPdfInvalidVariantType of the
  // reader and writer members.
  if (!LoadedStream(this)) return E_FAIL;
  PdfObjectAutomationLayer* layer = ObjectAutomationLayer();
  return layer ? layer->EmbedExternalData(this, removeOnFailure != 0) : NoLayer();
}

STDMETHODIMP PdfObject::IsExternal(VARIANT_BOOL* external) {
  if (!external) return E_POINTER;
  *external = VARIANT_FALSE;
  if (Type() != kPdfStream) return S_FALSE;
  PdfObjectAutomationLayer* layer = ObjectAutomationLayer();
  // Without a layer, a stream is reported as not external with S_OK; this member does not answer
  // E_NOTIMPL.
  if (layer && layer->IsExternal(this)) *external = VARIANT_TRUE;
  return S_OK;
}

STDMETHODIMP PdfObject::GetFileOffset(LONGLONG* offset) {
  // A direct object has no offset of its own and gives 0 with S_OK, so the status alone does not
  // tell the two kinds apart.
  if (!offset) return E_POINTER;
  *offset = IsIndirectObject() ? FileOffset() : 0;
  return S_OK;
}

STDMETHODIMP PdfObject::IsInObjectStream(VARIANT_BOOL* inObjectStream) {
  if (!inObjectStream) return E_POINTER;
  // The document is asked for only on an indirect object, and holder_ is read below only when
  // there is one. A direct object, or one without a document, answers VARIANT_FALSE with S_OK.
  PdfObjectDocument* d = IsIndirectObject() ? Document() : nullptr;
  *inObjectStream = d && d->IsInObjectStream(holder_->entry) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP PdfObject::Compare(IPdfObject* other, LONG* order) {
  if (!order) return E_POINTER;
  *order = 0;
  // The same object is equal to itself without a comparison. Null is tested on the interface
  // before the object behind it, so null sorts first, with order 1, while a foreign implementation
  // is an error.
  if (ObjectBehind(other) == this) return S_OK;
  if (!other) {
    *order = 1;
    return S_OK;
  }
  // The call below passes a PdfObject and a bool, which selects the internal overload and not this
  // method again.
  auto object = ObjectBehind(other);
  if (!object) return E_INVALIDARG;
  *order = Compare(object.get(), true);
  return S_OK;
}

STDMETHODIMP PdfObject::CopyFrom(IPdfObject* source) {
  auto object = ObjectBehind(source);
  // Null is a wrong argument here, although Compare accepts it as a value that sorts first.
  if (!object) return E_INVALIDARG;
  return CopyValueFrom(object.get());
}

}  // namespace qk::pdf
