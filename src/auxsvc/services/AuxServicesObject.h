// The process-wide auxiliary-services object: a factory for the subsystem's small objects, memory blocks of
// the in-house allocator, status-code tests, error texts, paper sizes, protected texts and shell requests.
// One static instance; AddRef and Release answer 1 and never destroy it.
#pragma once

#include "auxsvc/AuxInterfaces.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"

namespace qk::auxsvc {

// Answers the IAuxServices calls, almost all of which return an HRESULT and hand their result back
// through a trailing out pointer. The class declares no data fields of its own, so its methods
// share no state through it; what a call needs comes in as arguments. The input and output methods
// act on the parameter source passed as first argument, not on this object. The template base
// receives the class itself as an argument, which lets it reach the static hooks at the end by
// name, without virtual calls. Callers obtain the instance as an interface pointer from
// GetAuxServices.
class AuxServicesObject : public com::QKDualComObject<AuxServicesObject, IAuxServices> {
 public:
  // The constant answer says nothing about how many references are out, so no caller may use it as
  // a count. An extra Release cannot end the object's life.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  // The vtable order comes from IAuxServices, not from the order of these lines. A new method must
  // first be declared there, or override stops the build.
  STDMETHODIMP Alloc(ULONGLONG size, void** block) override;
  STDMETHODIMP Realloc(void* block, ULONGLONG size, void** out) override;
  STDMETHODIMP Free(void* block) override;
  STDMETHODIMP Reserved() override;
  STDMETHODIMP CreateSettings(IDispatch** out) override;
  STDMETHODIMP CreateByteBuffer(ULONGLONG size, IUnknown** out) override;
  STDMETHODIMP CreateBitArray(LONG count, IBitArray** out) override;
  STDMETHODIMP CreateColor(LONG kind, IColorValue** out) override;
  STDMETHODIMP CreateObjectCollection(IObjectCollection** out) override;
  STDMETHODIMP CreateUndoStack(IDispatch** out) override;
  STDMETHODIMP CreateObjectList(IObjectList** out) override;
  STDMETHODIMP CreateStringList(IStringList** out) override;
  STDMETHODIMP CreateSortableStringList(ISortableStringList** out) override;
  STDMETHODIMP CreateSubProgressSimple(IUnknown* parent, double range, IUnknown** out) override;
  STDMETHODIMP CreateSettingsFromTemplateText(const char* text, LONG length, BSTR itemSetId, IDispatch** out) override;
  STDMETHODIMP CreateStringValue(BSTR text, IStringValue** out) override;
  STDMETHODIMP CreateWaitableEvent(IWaitableEvent** out) override;
  STDMETHODIMP CreateIntegerList(IIntegerList** out) override;
  STDMETHODIMP CreatePageRange(IDispatch** out) override;
  STDMETHODIMP SplitText(BSTR text, IStringList** out) override;
  STDMETHODIMP CreateSettingsFromTemplateStream(IUnknown* stream, BSTR itemSetId, IDispatch** out) override;
  STDMETHODIMP FormatErrorText(LONG code, LONG flags, BSTR* text) override;
  // VARIANT_BOOL is a 16-bit type whose true value is -1, so compare results with zero, not with
  // 1.
  STDMETHODIMP IsCancelledError(LONG code, VARIANT_BOOL* result) override;
  STDMETHODIMP IsInvalidArgError(LONG code, VARIANT_BOOL* result) override;
  STDMETHODIMP IsNotImplementedError(LONG code, VARIANT_BOOL* result) override;
  STDMETHODIMP GetPaperSize(LONG id, LONG* group, double* width, double* height) override;
  // The count helper in OperationParams answers S_FALSE for zero objects, so success alone does
  // not promise an item.
  STDMETHODIMP GetInputCount(IUnknown* source, LONG* count) override;
  STDMETHODIMP GetInputItem(IUnknown* source, LONG index, IUnknown** out) override;
  STDMETHODIMP SetInput(IUnknown* source, IUnknown* object) override;
  STDMETHODIMP ClearInput(IUnknown* source) override;
  STDMETHODIMP GetOutputCount(IUnknown* source, LONG* count) override;
  STDMETHODIMP GetOutputItem(IUnknown* source, LONG index, IUnknown** out) override;
  STDMETHODIMP SetOutput(IUnknown* source, IUnknown* object) override;
  STDMETHODIMP ClearOutput(IUnknown* source) override;
  STDMETHODIMP ShowInFolder(BSTR folder, ISortableStringList* names, VARIANT_BOOL absolute) override;
  STDMETHODIMP CreateNumberList(INumberList** out) override;
  STDMETHODIMP GetMessageLog(IUnknown** out) override;
  STDMETHODIMP GetGeometryMath(IUnknown** out) override;
  // With the range 0 to 9 and default 0, the builder in NameTables turns "Bold|Size:3" into Bold =
  // 1 and Size = 3.
  STDMETHODIMP CreateNameTable(BSTR spec, LONG lowest, LONG highest, LONG defaultValue, BSTR prefix,
                               VARIANT_BOOL caseSensitive, INameTable** out) override;
  // Entries of a hashed table are listed by id, not by name, and two names with the same id share
  // one entry.
  STDMETHODIMP CreateHashedNameTable(BSTR spec, LONG lowest, LONG highest, LONG defaultValue, BSTR prefix,
                                     VARIANT_BOOL caseSensitive, IHashedNameTable** out) override;
  STDMETHODIMP CreateSubProgress(IUnknown* parent, double range, LONG allowed, LONG blocked, IUnknown** out) override;
  STDMETHODIMP LoadTemplateLibrary(IUnknown* stream, IDispatch** out) override;
  STDMETHODIMP CreateSettingsFromTemplate(IUnknown* library, BSTR itemSetId, IDispatch** out) override;
  STDMETHODIMP GetDefaultPaperSize(LONG* id) override;
  STDMETHODIMP ProtectStringValue(IUnknown* key, IStringValue* value, IStringValue** out) override;
  STDMETHODIMP UnprotectStringValue(IUnknown* key, IStringValue* value, IStringValue** out) override;
  STDMETHODIMP ProtectBstr(IUnknown* key, BSTR text, BSTR* out) override;
  STDMETHODIMP UnprotectBstr(IUnknown* key, BSTR text, BSTR* out) override;
  STDMETHODIMP LoadTemplateLibraryText(const char* text, LONG length, IDispatch** out) override;
  STDMETHODIMP OpenUrl(BSTR text, LONG flags) override;
  STDMETHODIMP CreateByteBufferFrom(const void* data, ULONGLONG size, IUnknown** out) override;

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  // Declared only for native dispatch, so a use of it needs the same condition.
  static com::TypeInfoHolder& TypeInfo();
#endif
};

// The services object with its interface (how the core module and tests obtain it).
IAuxServices* GetAuxServices();

}  // namespace qk::auxsvc
