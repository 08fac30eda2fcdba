/*
 * Gives out the system's helper objects and services through one COM interface. Many methods only
 * convert types and pass the call to a free function, often of the same name, and return its
 * result. Those that build a settings store or a template library share one path: null the out
 * parameter, let a loader make the object, then swap the maker's reference for an automation
 * interface. The error tests look at nothing but the bits of the code.
 */
#include "auxsvc/services/AuxServicesObject.h"

#include "auxsvc/colour/ColorValue.h"
#include "auxsvc/geometry/GeometryMath.h"
#include "auxsvc/lists/BitArray.h"
#include "auxsvc/lists/Lists.h"
#include "auxsvc/objects/ByteBuffer.h"
#include "auxsvc/objects/SubProgress.h"
#include "auxsvc/objects/WaitableEvent.h"
#include "auxsvc/pagerange/PageRange.h"
#include "auxsvc/services/NameTables.h"
#include "auxsvc/services/OperationParams.h"
#include "auxsvc/services/PaperSizes.h"
#include "auxsvc/services/SettingsAutomation.h"
#include "auxsvc/services/SettingsFromTemplate.h"
#include "auxsvc/services/TextProtection.h"
#include "auxsvc/undo/UndoStack.h"
#include "com/AuxServices.h"
#include "com/AuxStringValue.h"
#include "com/ErrorFacility.h"
#include "qkcrt/QKPath.h"
#include "qkcrt/QKString.h"
#include "settings/items/SettingsStore.h"
#include "settings/templates/TemplateLibrary.h"

namespace qk::auxsvc {

namespace {

// In a failure code this bit marks the system's own errors, whose low 16 bits the three error
// tests below compare with 1223, 1 and 1200.
constexpr uint32_t kOwnCodeBit = 0x02000000u;

// Hands a new store out as its automation interface and drops the creator's reference.
HRESULT HandOutStore(HRESULT made, settings::SettingsStore* store, IDispatch** out) {
  // Nothing is released and *out is not touched here, so a failed maker must leave no store behind
  // and callers null *out first.
  if (FAILED(made)) return made;
  // The interface is taken before Release, as the creator's reference may be the only one until
  // then. Release runs on failure too, so that the store does not leak.
  const HRESULT hr = StoreAutomationOf(store, out);
  store->Release();
  return hr;
}

// Hands a new library out as its automation interface and drops the creator's reference.
HRESULT HandOutLibrary(HRESULT made, settings::TemplateLibrary* library, IDispatch** out) {
  if (FAILED(made)) return made;
  *out = library->GetDispatch();
  // Has to follow GetDispatch, whose pointer needs a reference of its own to outlive this call.
  library->Release();
  return S_OK;
}

}  // namespace

// One object serves all callers. As a local static it is built on the first call, and only once
// even with several threads. No reference is added for the caller.
IAuxServices* GetAuxServices() {
  static AuxServicesObject services;
  return &services;
}

const com::QKInterfaceMapEntry* AuxServicesObject::InterfaceMap() {
  // Both ids lead to the same pointer, because IAuxServices is itself an IDispatch.
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(AuxServicesObject, IAuxServices, IID_IAuxServices),
      QK_INTERFACE_ENTRY(AuxServicesObject, IAuxServices, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& AuxServicesObject::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IAuxServices, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

// Blocks from here go back through Free, which matches qk_malloc. A size above INT64_MAX would
// turn negative in the cast, so it counts as out of memory. A size of 0 is refused before block is
// used, so *block then keeps its old value.
HRESULT AuxServicesObject::Alloc(ULONGLONG size, void** block) {
  if (size == 0) return E_INVALIDARG;
  if (!block) return E_POINTER;
  *block = size > static_cast<ULONGLONG>(INT64_MAX) ? nullptr : qk_malloc(static_cast<int64_t>(size));
  return *block ? S_OK : E_OUTOFMEMORY;
}

// *out is the old block until a new one exists, so a caller that passes the address of its own
// pointer still has it after E_INVALIDARG or E_OUTOFMEMORY. After success only *out may be used.
HRESULT AuxServicesObject::Realloc(void* block, ULONGLONG size, void** out) {
  if (!out) return E_POINTER;
  *out = block;
  if (size == 0) return E_INVALIDARG;
  void* grown = size > static_cast<ULONGLONG>(INT64_MAX) ? nullptr : qk_realloc_keep(block, static_cast<int64_t>(size));
  if (!grown) return E_OUTOFMEMORY;
  *out = grown;
  return S_OK;
}

HRESULT AuxServicesObject::Free(void* block) {
  // Null is an error here, unlike with the C library's free.
  if (!block) return E_INVALIDARG;
  qk_free(block);
  return S_OK;
}

HRESULT AuxServicesObject::Reserved() { return S_OK; }

HRESULT AuxServicesObject::CreateSettings(IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A null store is turned into E_OUTOFMEMORY, so HandOutStore returns before it uses the pointer.
  settings::SettingsStore* store = settings::SettingsStore::CreateEmpty();
  return HandOutStore(store ? S_OK : E_OUTOFMEMORY, store, out);
}

HRESULT AuxServicesObject::CreateByteBuffer(ULONGLONG size, IUnknown** out) {
  // The factory writes an IByteBuffer pointer into an IUnknown slot, which works only while
  // IUnknown is the first base of IByteBuffer. The other casts of out in this class depend on such
  // a layout too.
  return auxsvc::CreateByteBuffer(size, reinterpret_cast<IByteBuffer**>(out));
}

// Without auxsvc:: the name would find this member and the call would recurse. The same holds for
// the other members that share name and parameters with a free function.
HRESULT AuxServicesObject::CreateBitArray(LONG count, IBitArray** out) { return auxsvc::CreateBitArray(count, out); }
HRESULT AuxServicesObject::CreateColor(LONG kind, IColorValue** out) { return auxsvc::CreateColor(kind, out); }
HRESULT AuxServicesObject::CreateObjectCollection(IObjectCollection** out) {
  return auxsvc::CreateObjectCollection(out);
}
HRESULT AuxServicesObject::CreateUndoStack(IDispatch** out) {
  return auxsvc::CreateUndoStack(reinterpret_cast<IUndoStack**>(out));
}
HRESULT AuxServicesObject::CreateObjectList(IObjectList** out) { return auxsvc::CreateObjectList(out); }
HRESULT AuxServicesObject::CreateStringList(IStringList** out) { return auxsvc::CreateStringList(out); }
HRESULT AuxServicesObject::CreateSortableStringList(ISortableStringList** out) {
  return auxsvc::CreateSortableStringList(out);
}

HRESULT AuxServicesObject::CreateSubProgressSimple(IUnknown* parent, double range, IUnknown** out) {
  return auxsvc::CreateSubProgressSimple(parent, range, reinterpret_cast<IProgress**>(out));
}

HRESULT AuxServicesObject::CreateSettingsFromTemplateText(const char* text, LONG length, BSTR itemSetId,
                                                          IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  settings::SettingsStore* store = nullptr;
  const HRESULT hr = StoreFromTemplateText(text, length, AsU16(itemSetId), &store);
  return HandOutStore(hr, store, out);
}

HRESULT AuxServicesObject::CreateStringValue(BSTR text, IStringValue** out) {
  return AuxServices::CreateStringValue(AsU16(text), reinterpret_cast<com::StringValue**>(out));
}

HRESULT AuxServicesObject::CreateWaitableEvent(IWaitableEvent** out) { return auxsvc::CreateWaitableEvent(0, out); }
HRESULT AuxServicesObject::CreateIntegerList(IIntegerList** out) { return auxsvc::CreateIntegerList(out); }
HRESULT AuxServicesObject::CreatePageRange(IDispatch** out) {
  return auxsvc::CreatePageRange(reinterpret_cast<IPageRange**>(out));
}
HRESULT AuxServicesObject::SplitText(BSTR text, IStringList** out) { return auxsvc::SplitText(AsU16(text), out); }

HRESULT AuxServicesObject::CreateSettingsFromTemplateStream(IUnknown* stream, BSTR itemSetId, IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  settings::SettingsStore* store = nullptr;
  const HRESULT hr = StoreFromTemplateStream(stream, AsU16(itemSetId), &store);
  return HandOutStore(hr, store, out);
}

// Only bit 0 of flags is used. A null text gives S_FALSE, not an error code. The caller owns the
// returned string and frees it with SysFreeString.
HRESULT AuxServicesObject::FormatErrorText(LONG code, LONG flags, BSTR* text) {
  if (!text) return S_FALSE;
  *text = nullptr;
  QKString message;
  if (!com::FormatErrorText(static_cast<uint32_t>(code), message, (flags & 1) != 0)) return E_OUTOFMEMORY;
  *text = AllocBstr(message.Text(), static_cast<uint32_t>(message.Length()));
  return *text ? S_OK : E_OUTOFMEMORY;
}

// Needs the failure bit, 1223 in the low half, and either the Win32 facility 7 or the own-code
// bit: 0x800704C7 and 0x820004C7 pass, 0x000004C7 does not.
HRESULT AuxServicesObject::IsCancelledError(LONG code, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  const auto c = static_cast<uint32_t>(code);
  *result = AsVariantBool((c & 0x80000000u) && (c & 0xFFFF) == 1223 && ((c & kOwnCodeBit) || ((c >> 16) & 0x1FF) == 7));
  return S_OK;
}

// E_INVALIDARG has to match in full, while for own codes the low half decides: 0x82000001 and
// 0x82050001 both pass.
HRESULT AuxServicesObject::IsInvalidArgError(LONG code, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  const auto c = static_cast<uint32_t>(code);
  *result = AsVariantBool((c & 0x80000000u) &&
                          (c == static_cast<uint32_t>(E_INVALIDARG) || ((c & kOwnCodeBit) && (c & 0xFFFF) == 1)));
  return S_OK;
}

// 0x80004001 is E_NOTIMPL. An own code needs 1200 in the low half, as in 0x820004B0.
HRESULT AuxServicesObject::IsNotImplementedError(LONG code, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  const auto c = static_cast<uint32_t>(code);
  *result = AsVariantBool((c & 0x80000000u) && (c == 0x80004001u || ((c & kOwnCodeBit) && (c & 0xFFFF) == 1200)));
  return S_OK;
}

HRESULT AuxServicesObject::GetPaperSize(LONG id, LONG* group, double* width, double* height) {
  return auxsvc::GetPaperSize(static_cast<uint32_t>(id), group, width, height);
}

// The flag picks the side, true for inputs and false for outputs; the input and output methods
// differ in nothing else.
HRESULT AuxServicesObject::GetInputCount(IUnknown* source, LONG* count) {
  return GetOperationParamCount(source, count, true);
}
HRESULT AuxServicesObject::GetInputItem(IUnknown* source, LONG index, IUnknown** out) {
  return GetOperationParamItem(source, index, out, true);
}
// The object goes on as an array of length 1. Null is refused here, so removing an input takes
// ClearInput, which passes an empty array.
HRESULT AuxServicesObject::SetInput(IUnknown* source, IUnknown* object) {
  if (!source || !object) return E_INVALIDARG;
  return SetOperationParam(source, &object, 1, true, true);
}
HRESULT AuxServicesObject::ClearInput(IUnknown* source) {
  if (!source) return E_INVALIDARG;
  return SetOperationParam(source, nullptr, 0, true, false);
}
HRESULT AuxServicesObject::GetOutputCount(IUnknown* source, LONG* count) {
  return GetOperationParamCount(source, count, false);
}
HRESULT AuxServicesObject::GetOutputItem(IUnknown* source, LONG index, IUnknown** out) {
  return GetOperationParamItem(source, index, out, false);
}
HRESULT AuxServicesObject::SetOutput(IUnknown* source, IUnknown* object) {
  if (!source || !object) return E_INVALIDARG;
  return SetOperationParam(source, &object, 1, false, true);
}
HRESULT AuxServicesObject::ClearOutput(IUnknown* source) {
  if (!source) return E_INVALIDARG;
  return SetOperationParam(source, nullptr, 0, false, false);
}

// Null names are allowed and leave the items empty. A list of another make is refused before
// anything is copied, so that early return has nothing to free.
HRESULT AuxServicesObject::ShowInFolder(BSTR folder, ISortableStringList* names, VARIANT_BOOL absolute) {
  QKStringPtrArray items;
  if (names) {
    // The names are read through the list's own storage: only one of ours is taken.
    auto list = com::QKOwnObject<SortableStringList>(names);
    if (!list) return E_INVALIDARG;
    for (uint32_t i = 0; i < list->Size(); ++i) {
      BSTR name = list->At(i);
      items.AddCopy(AsU16(name), static_cast<int>(SysStringLen(name)));  // a name without memory is skipped
    }
  }
  // The folder (or the URL it is opened as) passes the same test as OpenUrl's text.
  QKString target;
  HRESULT hr = E_OUTOFMEMORY;
  // Both calls get the same folder, items and inverted flag, so the target tested belongs to what
  // is then opened. An empty target skips the test. If no target can be built, E_OUTOFMEMORY
  // stands.
  if (qk::ShowInFolderTarget(AsU16(folder), items, absolute == 0, target))
    hr = target.IsEmpty() || qk::IsOpenableTarget(target.Text()) ? qk::ShowInFolder(AsU16(folder), items, absolute == 0)
                                                                  : E_INVALIDARG;
  // The items are copies made by AddCopy, so they are deleted whether or not the folder was
  // opened.
  items.DeleteAll();
  return hr;
}

HRESULT AuxServicesObject::CreateNumberList(INumberList** out) { return auxsvc::CreateNumberList(out); }

HRESULT AuxServicesObject::GetMessageLog(IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The log is shared and not made here. QueryInterface adds the reference that the caller has to
  // release.
  com::MessageLog* log = AuxServices::Services().messageLog;
  if (!log) return E_OUTOFMEMORY;
  return log->QueryInterface(IID_IMessageLog, reinterpret_cast<void**>(out));
}

HRESULT AuxServicesObject::GetGeometryMath(IUnknown** out) {
  return auxsvc::GetGeometryMath(reinterpret_cast<IGeometryMath**>(out));
}

HRESULT AuxServicesObject::CreateNameTable(BSTR spec, LONG lowest, LONG highest, LONG defaultValue, BSTR prefix,
                                           VARIANT_BOOL caseSensitive, INameTable** out) {
  return auxsvc::CreateNameTable(AsU16(spec), lowest, highest, defaultValue, AsU16(prefix), caseSensitive, out);
}

HRESULT AuxServicesObject::CreateHashedNameTable(BSTR spec, LONG lowest, LONG highest, LONG defaultValue,
                                                 BSTR prefix, VARIANT_BOOL caseSensitive, IHashedNameTable** out) {
  return auxsvc::CreateHashedNameTable(AsU16(spec), lowest, highest, defaultValue, AsU16(prefix), caseSensitive,
                                       out);
}

HRESULT AuxServicesObject::CreateSubProgress(IUnknown* parent, double range, LONG allowed, LONG blocked,
                                             IUnknown** out) {
  // The casts keep the bits, so a signed -1 arrives as 0xFFFFFFFF.
  return auxsvc::CreateSubProgress(parent, range, static_cast<ULONG>(allowed), static_cast<ULONG>(blocked),
                                   reinterpret_cast<IProgress**>(out));
}

HRESULT AuxServicesObject::LoadTemplateLibrary(IUnknown* stream, IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  settings::TemplateLibrary* library = nullptr;
  const HRESULT hr = LoadTemplateStream(stream, &library);
  return HandOutLibrary(hr, library, out);
}

HRESULT AuxServicesObject::CreateSettingsFromTemplate(IUnknown* library, BSTR itemSetId, IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  settings::SettingsStore* store = nullptr;
  // The temporary from FromUnknown lives until the end of this statement, so the raw pointer from
  // get() holds for the whole call but no longer.
  const HRESULT hr =
      StoreFromLibrary(settings::TemplateLibrary::FromUnknown(library).get(), AsU16(itemSetId), false, &store);
  return HandOutStore(hr, store, out);
}
HRESULT AuxServicesObject::GetDefaultPaperSize(LONG* id) { return auxsvc::GetDefaultPaperSize(id); }

HRESULT AuxServicesObject::ProtectStringValue(IUnknown* key, IStringValue* value, IStringValue** out) {
  return auxsvc::ProtectStringValue(key, value, out);
}
HRESULT AuxServicesObject::UnprotectStringValue(IUnknown* key, IStringValue* value, IStringValue** out) {
  return auxsvc::UnprotectStringValue(key, value, out);
}
HRESULT AuxServicesObject::ProtectBstr(IUnknown* key, BSTR text, BSTR* out) {
  return auxsvc::ProtectBstr(key, text, out);
}
HRESULT AuxServicesObject::UnprotectBstr(IUnknown* key, BSTR text, BSTR* out) {
  return auxsvc::UnprotectBstr(key, text, out);
}

HRESULT AuxServicesObject::LoadTemplateLibraryText(const char* text, LONG length, IDispatch** out) {
  // Checked before out, so a null text leaves *out as it was, while a failed load leaves it null.
  if (!text) return E_INVALIDARG;
  if (!out) return E_POINTER;
  *out = nullptr;
  settings::TemplateLibrary* library = nullptr;
  const HRESULT hr = LoadTemplateText(text, length, &library);
  return HandOutLibrary(hr, library, out);
}

HRESULT AuxServicesObject::OpenUrl(BSTR text, LONG flags) {
  // Web and mail addresses, documents and folders only: never a program, a script or a remote share.
  if (!qk::IsOpenableTarget(AsU16(text))) return E_INVALIDARG;
  // A target that passes the test but does not open gives S_FALSE, which SUCCEEDED takes as
  // success, so callers who care must compare with S_OK.
  return qk::OpenUrl(AsU16(text), (flags & 1) != 0) ? S_OK : S_FALSE;
}

HRESULT AuxServicesObject::CreateByteBufferFrom(const void* data, ULONGLONG size, IUnknown** out) {
  return auxsvc::CreateByteBufferFrom(data, size, reinterpret_cast<IByteBuffer**>(out));
}

}  // namespace qk::auxsvc
