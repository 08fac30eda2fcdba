// The scriptable faces of settings trees: the store object and the item peer. The type library
// (com/typelib) describes both; the method order here must stay the same.
//
// Paths and registry paths are wide texts ending in a zero (native callers need not pass a BSTR); a
// root key is an HKEY or 0. Booleans are VARIANT_BOOL (-1 / 0).
#pragma once

#include <cstdint>

#include "platform/ComBase.h"

// {3EDEE1C3-AA36-4DAA-8C8E-58AAD6EEC086}
inline constexpr IID IID_IItemAutomation = qk::GuidLiteral("3EDEE1C3-AA36-4DAA-8C8E-58AAD6EEC086");
// {4A690B54-0046-47E7-960E-9C2630770D20}
inline constexpr IID IID_IStoreAutomation = qk::GuidLiteral("4A690B54-0046-47E7-960E-9C2630770D20");

// Callers bound through the vtable reach methods by position, and the numbers at the line ends are
// those positions counted from 0. IUnknown takes 0-2 and IDispatch 3-6, so the first method here
// is 7, at byte offset 56 in a 64-bit process. Inserting, removing or reordering a method shifts
// every later one.
struct IItemAutomation : IDispatch {
  STDMETHOD(get_ItemType)(LONG* type) PURE;                                             // 7
  STDMETHOD(EnsureType)(LONG type) PURE;
  STDMETHOD(get_Exists)(VARIANT_BOOL* exists) PURE;
  STDMETHOD(get_Bool)(VARIANT_BOOL* value) PURE;                                        // 10
  // VARIANT_TRUE is -1, so a C++ true converted to 1 does not compare equal to it.
  STDMETHOD(put_Bool)(VARIANT_BOOL value) PURE;
  STDMETHOD(get_Int)(LONG* value) PURE;
  STDMETHOD(put_Int)(LONG value) PURE;
  STDMETHOD(get_Int64)(LONGLONG* value) PURE;
  STDMETHOD(put_Int64)(LONGLONG value) PURE;                                            // 15
  STDMETHOD(get_Double)(double* value) PURE;
  STDMETHOD(put_Double)(double value) PURE;
  // By COM's rules the caller owns the returned BSTR and releases it with SysFreeString; the
  // string given to put_String stays the caller's.
  STDMETHOD(get_String)(BSTR* value) PURE;
  STDMETHOD(put_String)(BSTR value) PURE;
  // A returned interface pointer carries a reference that the caller must release.
  STDMETHOD(get_Stream)(IUnknown** stream) PURE;                                        // 20
  STDMETHOD(put_Stream)(IUnknown* stream) PURE;
  STDMETHOD(get_Object)(IUnknown** object) PURE;
  STDMETHOD(put_Object)(IUnknown* object) PURE;
  STDMETHOD(get_Value)(VARIANT* value) PURE;
  STDMETHOD(put_Value)(VARIANT value) PURE;                                             // 25
  STDMETHOD(GetBoolAt)(BSTR path, VARIANT_BOOL fallback, VARIANT_BOOL* value) PURE;
  STDMETHOD(GetIntAt)(BSTR path, LONG fallback, LONG* value) PURE;
  STDMETHOD(GetInt64At)(BSTR path, LONGLONG fallback, LONGLONG* value) PURE;
  STDMETHOD(GetDoubleAt)(BSTR path, double fallback, double* value) PURE;
  // The fallback remains the caller's string, so the result has to be a separate copy even when
  // the fallback is the answer; handing back the same BSTR would have it freed twice.
  STDMETHOD(GetStringAt)(BSTR path, BSTR fallback, BSTR* value) PURE;                   // 30
  // When the fallback itself is returned it needs its own AddRef, since the caller releases the
  // result independently of the argument.
  STDMETHOD(GetStreamAt)(BSTR path, IUnknown* fallback, IUnknown** value) PURE;
  STDMETHOD(GetObjectAt)(BSTR path, IUnknown* fallback, IUnknown** value) PURE;
  STDMETHOD(SetBoolAt)(BSTR path, VARIANT_BOOL value) PURE;
  STDMETHOD(SetIntAt)(BSTR path, LONG value) PURE;
  STDMETHOD(SetInt64At)(BSTR path, LONGLONG value) PURE;                                // 35
  STDMETHOD(SetDoubleAt)(BSTR path, double value) PURE;
  STDMETHOD(SetStringAt)(BSTR path, BSTR value) PURE;
  STDMETHOD(SetStreamAt)(BSTR path, IUnknown* value) PURE;
  STDMETHOD(SetObjectAt)(BSTR path, IUnknown* value) PURE;
  // Holds position 40. Without it get_Member would move from 41 to 40, and so would everything
  // after it.
  STDMETHOD(Reserved)() PURE;                                                           // 40
  STDMETHOD(get_Member)(VARIANT key, IItemAutomation** item) PURE;
  STDMETHOD(get_Count)(LONG* count) PURE;
  STDMETHOD(Remove)(VARIANT key) PURE;
  STDMETHOD(ResetToDefault)() PURE;
  STDMETHOD(Add)(VARIANT key, LONG type, IItemAutomation** item) PURE;                  // 45
  STDMETHOD(Append)(LONG type, IItemAutomation** item) PURE;
  STDMETHOD(CopyFrom)(IItemAutomation* source) PURE;
  STDMETHOD(MoveElements)(LONG from, LONG to, LONG count) PURE;
  STDMETHOD(RemoveElements)(LONG start, LONG count) PURE;
  STDMETHOD(get_LastStatus)(LONG* status) PURE;                                         // 50
  STDMETHOD(get_Temporary)(LONG* temporary) PURE;
  STDMETHOD(put_Temporary)(LONG temporary) PURE;
  STDMETHOD(CopyTemplateFrom)(IItemAutomation* source) PURE;
  // Unlike a BSTR, an LPCOLESTR has no length prefix, so the size travels beside it. Counted in
  // bytes, ten UTF-16 units make 20.
  STDMETHOD(ApplyTemplateText)(LPCOLESTR text, LONG byteSize, BSTR itemSetId) PURE;
  STDMETHOD(get_KeyAt)(LONG index, BSTR* name) PURE;                                    // 55
  STDMETHOD(AddValue)(VARIANT key, VARIANT value, LONG type, LONG unused, IItemAutomation** item) PURE;
  STDMETHOD(ItemOfType)(VARIANT key, LONG type, IItemAutomation** item) PURE;
  // An address passed as a 64-bit integer fits the pointers of 32-bit and 64-bit processes alike,
  // but means something only inside the process it came from.
  STDMETHOD(get_TextPointer)(LONGLONG* address) PURE;
  STDMETHOD(Lookup)(BSTR path, LONG type, VARIANT_BOOL* found) PURE;
  STDMETHOD(Equals)(IItemAutomation* other, LONG flags, VARIANT_BOOL* equal) PURE;      // 60
  STDMETHOD(ApplyTemplate)(IUnknown* source, BSTR itemSetId) PURE;
  // LONGLONG holds a registry handle at either pointer size, which keeps the signature the same in
  // both builds.
  STDMETHOD(LoadFromRegistry)(BSTR path, LONGLONG rootKey) PURE;
  STDMETHOD(SaveToRegistry)(BSTR path, LONGLONG rootKey) PURE;
  // The flags need a method of their own: a third parameter on SaveToRegistry would break callers
  // already bound to position 63.
  STDMETHOD(SaveToRegistryEx)(BSTR path, LONGLONG rootKey, LONG flags) PURE;
  STDMETHOD(get_IsDefault)(VARIANT_BOOL* isDefault) PURE;                               // 65
  STDMETHOD(get_HasTemplate)(VARIANT_BOOL* hasTemplate) PURE;
  // Same signatures as get_Value and put_Value at 24 and 25, yet separate entries at 67 and 68; an
  // implementation must fill both pairs.
  STDMETHOD(GetValue)(VARIANT* value) PURE;
  STDMETHOD(SetValue)(VARIANT value) PURE;                                              // 68
};

// Numbering starts again at 7 after the IDispatch methods, and the same rule on order applies.
struct IStoreAutomation : IDispatch {
  STDMETHOD(get_RootItem)(IItemAutomation** root) PURE;                                 // 7
  STDMETHOD(Reset)() PURE;
  STDMETHOD(LoadFromFile)(IUnknown* stream, VARIANT_BOOL copyAll) PURE;
  STDMETHOD(SaveToFile)(IUnknown* stream) PURE;                                         // 10
  STDMETHOD(LoadFromRegistry)(BSTR path, LONGLONG rootKey) PURE;
  STDMETHOD(SaveToRegistry)(BSTR path, LONGLONG rootKey) PURE;
  STDMETHOD(get_ChangeCount)(LONG* count) PURE;
  // The two reserved entries occupy 14 and 15, which keeps LoadFromJson at 16.
  STDMETHOD(Reserved1)() PURE;
  STDMETHOD(Reserved2)() PURE;                                                          // 15
  STDMETHOD(LoadFromJson)(BSTR text) PURE;
  STDMETHOD(SaveToJson)(LONG flags, BSTR* text) PURE;
  // Stands last, away from SaveToRegistry at 12, so positions 7 to 17 do not depend on it.
  STDMETHOD(SaveToRegistryEx)(BSTR path, LONGLONG rootKey, LONG flags) PURE;            // 18
};
